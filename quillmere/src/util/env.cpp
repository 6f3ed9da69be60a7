/*
 * Reads settings from the environment, treating unset, non-UTF-8 and blank values alike as absent,
 * and derives the per-user data folder and the files in it, creating the folder private when it is
 * missing. Also gives the wall clock in milliseconds, a file stamp built from device, inode, size
 * and modification time that changes when a file is written or replaced, and the running
 * executable's path and quoted command.
 */
#include "util/env.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "util/platform.h"
#include "util/text.h"

namespace util {

std::optional<std::string> env_var(std::string_view name) {
    const char* raw = std::getenv(std::string(name).c_str());
    if (raw == nullptr || !is_valid_utf8(raw)) return std::nullopt;
    std::string value = trim(raw);
    if (value.empty()) return std::nullopt;
    return value;
}

std::int64_t env_ms(std::string_view name, std::int64_t fallback) {
    const auto text = env_var(name);
    if (!text) return fallback;
    // Example: "250" gives 250; a value parse_i64 refuses gives the fallback.
    return parse_i64(*text).value_or(fallback);
}

std::filesystem::path data_folder() {
    if (auto home = env_var("QUILLMERE_HOME")) return *home;
    return std::filesystem::path(env_var("HOME").value_or(".")) / "Library" / "Application Support" / "Quillmere";
}

std::filesystem::path data_dir() {
    std::filesystem::path dir = data_folder();
    struct stat st;
    // Only a folder that does not exist is created and set to 0700; an existing folder keeps its
    // mode, and creation errors are not reported.
    if (stat(dir.c_str(), &st) != 0) {
        // Parents get the user's usual mode; the folder itself is private.
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        chmod(dir.c_str(), 0700);
    }
    return dir;
}

std::filesystem::path socket_path() { return data_dir() / "quillmere.sock"; }

std::filesystem::path state_path() { return data_dir() / "state.json"; }

std::uint64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // A clock set before 1970 reads as 0 rather than wrapping the unsigned result.
    if (ts.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000 +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
}

std::optional<std::string> file_stamp(const std::filesystem::path& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
#ifdef __APPLE__
    const auto& mtime = st.st_mtimespec;
#else
    const auto& mtime = st.st_mtim;
#endif
    // Shaped "dev:ino:size:sec.nsec", so any change to the file's identity, size or modification
    // time changes the text.
    return fmt::format("{}:{}:{}:{}.{}", static_cast<std::uint64_t>(st.st_dev),
                       static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
                       static_cast<std::int64_t>(mtime.tv_sec),
                       static_cast<std::int64_t>(mtime.tv_nsec));
}

ExeInfo exe_info() {
    std::filesystem::path path = executable_path().value_or(std::filesystem::path());
    std::error_code ec;
    // When the path cannot be resolved it is kept as given, an empty path when the executable's
    // path is unknown.
    if (auto real = std::filesystem::canonical(path, ec); !ec) path = real;
    return {lossy_utf8(path.native()), path, file_stamp(path)};
}

std::string program_command() {
    auto path = executable_path();
    // Without a known executable path the bare program name is used.
    if (!path) return "quillmere";
    return shell_quote(lossy_utf8(path->native()));
}

std::string build_kind() { return "release"; }

}  // namespace util
