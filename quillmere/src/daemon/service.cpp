#include "daemon/service.h"

#include <filesystem>

#include "util/env.h"

namespace daemonctl {

namespace {

#ifdef __APPLE__
constexpr const char* kind = "launchd";
constexpr const char* label = "dev.dovralin.quillmere";
#else
constexpr const char* kind = "systemd";
constexpr const char* label = "quillmere.service";
#endif

std::filesystem::path definition_file() {
    const std::filesystem::path home = util::env_var("HOME").value_or(".");
#ifdef __APPLE__
    return home / "Library/LaunchAgents" / (std::string(label) + ".plist");
#else
    const std::filesystem::path config = util::env_var("XDG_CONFIG_HOME").value_or((home / ".config").string());
    return config / "systemd/user" / label;
#endif
}

}  // namespace

// Stand-in until installation comes: reports that nothing is installed and
// changes nothing, whatever the action.
util::Result<util::Json> run_service_action(const std::string&, const std::optional<std::string>&) {
    util::Json record = util::Json::object();
    record["ok"] = true;
    record["kind"] = kind;
    record["label"] = label;
    record["file"] = definition_file().string();
    record["installed"] = false;
    record["loaded"] = nullptr;
    record["pid"] = nullptr;
    record["checked"] = false;
    record["binary"] = nullptr;
    record["binaryExists"] = nullptr;
    record["thisBinary"] = util::exe_info().path;
    record["same"] = nullptr;
#ifdef __APPLE__
    record["app"] = {{"installed", false}};
#else
    record["app"] = nullptr;
#endif
    return record;
}

// Stand-in until installation comes: no agent is ever installed, so there is
// nothing to start.
bool kickstart() {
    return false;
}

}  // namespace daemonctl
