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

// A large status: ten spaces, 200 subscriptions, 50 attention entries and
// 20 new spaces, for the tray's benchmarks.
quillmere_app::Json large_tray_status();

}  // namespace app_testing
