/*
 * Wraps the launchctl and systemctl calls. Each call runs the tool, waits for it, and reduces the
 * outcome to success plus combined lossy output. loaded_pid reads the load state and the pid from
 * the tools' output. unload and disable_only ignore the outcome. stop_call and restart_call return
 * calls to make later instead of running them. kickstart finds the setup again from the
 * environment and acts only when the installed agent runs this executable.
 */
#include "daemon/manager.h"

#include <unistd.h>

#include <fmt/format.h>

#include "daemon/definition.h"
#include "util/env.h"
#include "util/files.h"
#include "util/platform.h"
#include "util/text.h"

namespace daemonctl {

namespace {

// A whole number after an optional "+"; none for anything else.
std::optional<std::int64_t> whole_number(std::string_view text) {
    // A leading minus is refused, so a negative number never counts as a pid.
    if (text.starts_with('-')) return std::nullopt;
    return util::parse_i64(text);
}

// The number of the first line of launchctl's listing that reads "pid = N".
std::optional<std::int64_t> launchd_pid(std::string_view listing) {
    std::size_t at = 0;
    while (at < listing.size()) {
        std::size_t end = listing.find('\n', at);
        if (end == std::string_view::npos) end = listing.size();
        const std::string line = util::trim(listing.substr(at, end - at));
        // Lines are trimmed, so the indentation of the listing does not matter, and the first
        // matching line wins.
        if (line.starts_with("pid = ")) return whole_number(util::trim(line.substr(6)));
        at = end + 1;
    }
    return std::nullopt;
}

}  // namespace

ToolRun run_capture(const std::string& tool, const std::vector<std::string>& args) {
    util::Result<util::ChildOutput> run = util::run_capture(tool, args);
    if (!run) return {false, run.error()};
    // Success needs exit code 0. Standard output and error output are joined, so a failure's
    // message is kept in `output`.
    return {run->exit_code == 0, util::lossy_utf8(run->output + run->errors)};
}

ToolRun run_capture(const ManagerCall& call) { return run_capture(call.tool, call.args); }

std::string gui_domain() { return fmt::format("gui/{}", getuid()); }

std::string gui_target() { return gui_domain() + "/" + label(Kind::launchd); }

std::optional<LoadedPid> loaded_pid(Kind kind, bool no_load) {
    if (no_load) return std::nullopt;
    LoadedPid answer;
    if (kind == Kind::systemd) {
        // For systemd, "loaded" means active; with --quiet the exit status alone tells it.
        answer.loaded = run_capture("systemctl", {"--user", "is-active", "--quiet", label(kind)}).succeeded;
        const ToolRun main_pid = run_capture("systemctl", {"--user", "show", "--property=MainPID", "--value", label(kind)});
        answer.pid = whole_number(util::trim(main_pid.output));
    } else {
        const ToolRun listing = run_capture("launchctl", {"print", gui_target()});
        // For launchd, "loaded" means `launchctl print` found the agent.
        answer.loaded = listing.succeeded;
        answer.pid = launchd_pid(listing.output);
    }
    // A pid of 0 stands for no process, so it becomes none; for example, MainPID 0 from a stopped
    // unit.
    if (answer.pid == 0) answer.pid.reset();
    return answer;
}

void unload(Kind kind) {
    if (kind == Kind::systemd) run_capture("systemctl", {"--user", "disable", "--now", label(kind)});
    else run_capture("launchctl", {"bootout", gui_target()});
}

bool runs_this_process(Kind kind, bool no_load) {
    const std::optional<LoadedPid> job = loaded_pid(kind, no_load);
    // No answer or no pid gives false, as does no_load, which asks nothing.
    return job && job->pid == static_cast<std::int64_t>(::getpid());
}

void disable_only(Kind kind) {
    // Only systemd needs this step; for launchd, removing the agent file is enough.
    if (kind == Kind::systemd) run_capture("systemctl", {"--user", "disable", label(kind)});
}

ManagerCall stop_call(Kind kind) {
    if (kind == Kind::systemd) return {"systemctl", {"--user", "stop", "--no-block", label(kind)}};
    return {"launchctl", {"bootout", gui_target()}};
}

ManagerCall restart_call() { return {"systemctl", {"--user", "restart", "--no-block", label(Kind::systemd)}}; }

bool kickstart() {
    // No explicit values are passed, so the environment decides kind, folder and no_load.
    const util::Result<DaemonSetup> setup = locate(std::nullopt, false, std::nullopt, std::nullopt);
    if (!setup || setup->kind != Kind::launchd || setup->no_load) return false;
    const util::Result<std::optional<std::string>> agent = util::read_file(definition_file(*setup));
    if (!agent || !*agent) return false;
    // The kickstart is asked for only when the agent's program equals this executable's path, so a
    // different installed copy is never started.
    if (plist_program(Kind::launchd, **agent) != util::exe_info().path) return false;
    return run_capture("launchctl", {"kickstart", gui_target()}).succeeded;
}

}  // namespace daemonctl
