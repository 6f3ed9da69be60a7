#pragma once
// Settings from the environment, the data folder and the program's identity.
// Nothing here is cached: each call reads the environment and the file
// system afresh.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace util {

// The variable's value trimmed of Unicode white space; none when it is unset,
// not valid UTF-8 or empty after trimming.
std::optional<std::string> env_var(std::string_view name);

// A signed 64-bit whole-number setting ("+250", "-5", " 250 "); the fallback
// when unset or unreadable. Callers apply their own minimum.
std::int64_t env_ms(std::string_view name, std::int64_t fallback);

// QUILLMERE_HOME, else "Library/Application Support/Quillmere" under HOME
// (or "."), both trimmed; nothing is created.
std::filesystem::path data_folder();
// data_folder(), created 0700 when missing; an existing folder keeps its mode.
std::filesystem::path data_dir();

// data_dir() / "quillmere.sock".
std::filesystem::path socket_path();
// "state.json" in the data folder: the resident's saved state.
std::filesystem::path state_path();

// Wall-clock milliseconds since the Unix epoch; 0 before 1970.
std::uint64_t now_ms();

// "dev:ino:size:sec.nsec" of the file (symbolic links followed), or none.
std::optional<std::string> file_stamp(const std::filesystem::path& path);

struct ExeInfo {
    std::string path;                  // real path of the running program, lossy UTF-8: for display
    std::filesystem::path file;        // the same path with its own bytes: for looking at the file
    std::optional<std::string> stamp;  // file_stamp of that path
};
ExeInfo exe_info();

// The running program's path (unresolved), shell-quoted; "quillmere" when unknown.
std::string program_command();

// The build kind reported to clients: "release".
std::string build_kind();

}  // namespace util
