#pragma once
// Small helpers of the application's tests.

#include <filesystem>
#include <string>

#include "link/json.h"
#include "util/json.h"

namespace app_testing {

// The resident stand-in speaks the resident's JSON type; the application its own.
quillmere_app::Json to_app(const util::Json& value);
util::Json to_resident(const quillmere_app::Json& value);

// Writes a shell script and makes it executable.
void write_script(const std::filesystem::path& path, const std::string& body);

}  // namespace app_testing
