#pragma once
// Talking to the service manager: `launchctl` on the user's GUI domain or
// `systemctl --user`, both found on PATH. Every call blocks until the tool ends.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daemon/setup.h"

namespace daemonctl {

struct ToolRun {
    bool succeeded = false;  // it ran and exited with 0
    std::string output;      // its standard output, then its error output (lossy text); or why it could not start
};

// Runs the tool ("launchctl" or "systemctl") with the arguments and waits.
ToolRun run_capture(const std::string& tool, const std::vector<std::string>& args);

// "gui/{uid}", the user's GUI domain, and "gui/{uid}/{label}", the agent in it.
std::string gui_domain();
std::string gui_target();

struct LoadedPid {
    bool loaded = false;
    std::optional<std::int64_t> pid;
};
// Whether the manager has the job loaded, and the process it runs; none
// (nothing asked) with `no_load`.
std::optional<LoadedPid> loaded_pid(Kind kind, bool no_load);

// Unloads the job; the outcome is ignored.
void unload(Kind kind);

// Asks launchd to start the installed agent when it runs this very program
// (the environment decides kind, folder and QUILLMERE_DAEMON_NO_LOAD);
// whether it was asked and agreed. Nothing runs for systemd.
bool kickstart();

}  // namespace daemonctl
