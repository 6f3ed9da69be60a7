#pragma once
// What the service installation settles before any work: which service
// manager, where its definition file lives, and which program it runs.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

// Not "daemon": that name is taken by the C library's daemon() in <unistd.h>.
namespace daemonctl {

enum class Kind { launchd, systemd };

struct DaemonSetup {
    Kind kind = Kind::systemd;
    std::filesystem::path dir;                // the folder of the definition file
    std::filesystem::path binary;             // the program the definition runs
    std::optional<std::filesystem::path> app; // the menu bar application, for the login item (launchd only)
    bool no_load = false;                     // write the files only; leave the service manager alone
};

// Each value given on the command line, else the environment, else the
// default: launchd on macOS, systemd elsewhere; the kind's usual folder; this
// program. Fails with a sentence for an unknown kind or when this program's
// path cannot be found.
util::Result<DaemonSetup> locate(const std::optional<std::string>& dir, bool no_load,
                                 const std::optional<std::string>& kind, const std::optional<std::string>& binary);

// "launchd" or "systemd".
std::string_view kind_name(Kind kind);
// The job's name at its service manager: "dev.dovralin.quillmere" or "quillmere.service".
std::string label(Kind kind);
// The definition file: the label (plus ".plist" for launchd) in the folder.
std::filesystem::path definition_file(const DaemonSetup& setup);
// The launchd agent that opens the menu bar application at login.
std::filesystem::path login_item_file(const DaemonSetup& setup);
inline constexpr std::string_view login_item_label = "dev.dovralin.quillmere.app";
// Where the resident started by the service manager writes its output:
// "daemon.log" in the data folder.
std::filesystem::path log_path();
// The path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace daemonctl
