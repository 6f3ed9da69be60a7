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

// One call of the tool, kept to be made later.
struct ManagerCall {
    std::string tool;
    std::vector<std::string> args;
};
ToolRun run_capture(const ManagerCall& call);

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

// Whether the job's process is this very process (the resident the service
// manager started): unloading or restarting the job ends it. False with
// `no_load`, when nothing is asked.
bool runs_this_process(Kind kind, bool no_load);
// For the job's own process, unload in two steps. First what keeps the job
// from starting at the next login while its process runs on: systemd's
// "disable" (launchd needs nothing: removing the file does it).
void disable_only(Kind kind);
// Then, once that process has answered, the stop: systemd's "stop", queued
// without waiting, or launchd's "bootout".
ManagerCall stop_call(Kind kind);
// The restart that makes systemd run a rewritten unit in place of the
// running one, queued without waiting.
ManagerCall restart_call();

// Asks launchd to start the installed agent when it runs this very program
// (the environment decides kind, folder and QUILLMERE_DAEMON_NO_LOAD);
// whether it was asked and agreed. Nothing runs for systemd.
bool kickstart();

}  // namespace daemonctl
