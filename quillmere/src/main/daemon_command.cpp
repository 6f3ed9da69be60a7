// quillmere daemon: the service installation's command, run on the blocking
// pool (it waits for files and the service manager).

#include "daemon/service.h"
#include "daemon/setup.h"
#include "main/commands.h"
#include "util/blocking.h"

namespace main {

Command daemon_command(const ParsedArgs& args) {
    util::Result<daemonctl::DaemonSetup> setup =
        daemonctl::locate(opt(args.options, "--dir"), flag(args.options, "--no-load"), opt(args.options, "--kind"),
                          opt(args.options, "--binary"));
    if (!setup) co_return fail(setup.error());
    std::optional<std::string> action;
    if (!args.positional.empty()) action = args.positional.front();
    const bool json = flag(args.options, "--json");
    auto job = [action, found = std::move(*setup), json] { return daemonctl::command(action, found, json); };
    const int code = co_await util::run_blocking(std::move(job));
    co_return code;
}

}  // namespace main
