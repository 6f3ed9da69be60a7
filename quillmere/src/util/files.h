#pragma once
// Whole-file replacement through a temporary sibling and a rename, and JSON
// file reading.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace util {

// Writes the bytes to a temporary sibling (mode 0600), syncs it, renames it over the target and syncs
// the folder. Any failure, the folder's sync included, is the system's error text.
Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes);
// The same, the new file getting the permission bits `mode` instead of 0600.
Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes, unsigned mode);
// Removes the temporary siblings in the folder that writes by write_atomic
// left behind when their process died: those of files named `stem` plus an
// extension, or of every file when `stem` is empty. Only for a folder whose
// files nobody else is writing.
void remove_leftover_siblings(const std::filesystem::path& folder, std::string_view stem);
// dump_pretty of the value through write_atomic.
Result<void> write_json_atomic(const std::filesystem::path& target, const Json& value);
// The file's bytes; none when the file does not exist; the system's error
// text when it cannot be read.
Result<std::optional<std::string>> read_file(const std::filesystem::path& path);
// The file's one JSON value, or none for a missing, unreadable or malformed file.
std::optional<Json> read_json(const std::filesystem::path& path);
// Standard input's JSON value (at most 1 MiB read); null when there is none.
Json read_stdin_json();
// One line of standard input without its line end; none at the end of the input.
std::optional<std::string> read_stdin_line();

}  // namespace util
