/*
 * Settles a DaemonSetup from command-line values, then environment variables, then per-platform
 * defaults, and derives the names and paths the service code builds on. locate picks the kind
 * first because the default folder depends on it, then the folder, the no-load flag and the
 * program path. The remaining functions are plain mappings from a kind or setup to a label, a file
 * name or text.
 */
#include "daemon/setup.h"

#include <cerrno>

#include <fmt/format.h>

#include "util/env.h"
#include "util/platform.h"
#include "util/text.h"

namespace daemonctl {

namespace fs = std::filesystem;

namespace {

#ifdef __APPLE__
constexpr Kind default_kind = Kind::launchd;
#else
constexpr Kind default_kind = Kind::systemd;
#endif

// Without HOME every default falls back to the current folder, so systemd's default becomes
// ./.config/systemd/user.
fs::path home() { return util::env_var("HOME").value_or("."); }

fs::path default_dir(Kind kind) {
    if (kind == Kind::launchd) return home() / "Library/LaunchAgents";
    // XDG_CONFIG_HOME, when set, replaces ~/.config as a whole: XDG_CONFIG_HOME=/x gives
    // /x/systemd/user.
    const fs::path config = util::env_var("XDG_CONFIG_HOME").value_or((home() / ".config").string());
    return config / "systemd/user";
}

util::Result<Kind> kind_of(const std::optional<std::string>& given) {
    // A kind given on the command line wins over QUILLMERE_DAEMON_KIND; any other spelling,
    // different case included, ends in the failure below.
    const std::optional<std::string> name = given ? given : util::env_var("QUILLMERE_DAEMON_KIND");
    if (!name) return default_kind;
    if (*name == "launchd") return Kind::launchd;
    if (*name == "systemd") return Kind::systemd;
    return util::fail(fmt::format("Unknown daemon kind {} (launchd or systemd).", *name));
}

util::Result<fs::path> this_program() {
    // errno is cleared first so that a failure which sets no errno is reported as ENOENT rather
    // than as a stale code.
    errno = 0;
    std::optional<fs::path> path = util::executable_path();
    if (!path) {
        return util::fail(
            fmt::format("could not tell where this program is: {}", util::os_error(errno != 0 ? errno : ENOENT)));
    }
    std::error_code error;
    // Links are resolved so the definition names the real program; when canonical fails, the
    // unresolved path is used instead of failing.
    fs::path real = fs::canonical(*path, error);
    return error ? *path : real;
}

}  // namespace

util::Result<DaemonSetup> locate(const std::optional<std::string>& dir, bool no_load,
                                 const std::optional<std::string>& kind, const std::optional<std::string>& binary) {
    DaemonSetup setup;
    util::Result<Kind> chosen = kind_of(kind);
    if (!chosen) return util::fail(chosen.error());
    setup.kind = *chosen;

    if (dir) setup.dir = *dir;
    else if (auto from_env = util::env_var("QUILLMERE_DAEMON_DIR")) setup.dir = *from_env;
    else setup.dir = default_dir(setup.kind);

    const std::optional<std::string> no_load_env = util::env_var("QUILLMERE_DAEMON_NO_LOAD");
    // Any value of QUILLMERE_DAEMON_NO_LOAD but "0" turns loading off; the environment can only
    // add the flag, never clear one given on the command line.
    setup.no_load = no_load || (no_load_env && *no_load_env != "0");

    // this_program is consulted only when no binary is given, so an explicit binary never meets
    // its failure.
    if (binary) {
        setup.binary = *binary;
    } else {
        util::Result<fs::path> own = this_program();
        if (!own) return util::fail(own.error());
        setup.binary = *own;
    }
    return setup;
}

std::string_view kind_name(Kind kind) { return kind == Kind::launchd ? "launchd" : "systemd"; }

std::string label(Kind kind) { return kind == Kind::launchd ? "dev.dovralin.quillmere" : "quillmere.service"; }

fs::path definition_file(const DaemonSetup& setup) {
    const std::string name = label(setup.kind);
    // For systemd the file is the bare label in the folder; launchd appends ".plist" to its label.
    return setup.dir / (setup.kind == Kind::launchd ? name + ".plist" : name);
}

fs::path login_item_file(const DaemonSetup& setup) { return setup.dir / (std::string(login_item_label) + ".plist"); }

fs::path log_path() { return util::data_dir() / "daemon.log"; }

std::string path_text(const fs::path& path) { return util::lossy_utf8(path.native()); }

}  // namespace daemonctl
