#pragma once
// Unpacking a release archive: a gzip-compressed tar that holds the bundle
// "Quillmere.app/" and nothing else.

#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace quillmere_app::update {

// The bundle's folder name at the top of every release archive.
inline constexpr std::string_view archived_bundle = "Quillmere.app";

// Unpacks the archive into `into` (an empty folder), giving
// `into`/Quillmere.app. Only regular files, folders and symbolic links that
// stay inside the bundle are accepted (the bundle's own folder is never a
// link); setuid and setgid bits are dropped; the bundle's
// Contents/MacOS/quillmere-app must be an executable file.
// Nothing is ever written outside `into`, not even through a link the
// archive made.
util::Result<std::filesystem::path> unpack(std::string_view archive, const std::filesystem::path& into);

}  // namespace quillmere_app::update
