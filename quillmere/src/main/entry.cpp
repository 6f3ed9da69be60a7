#include "main/entry.h"

#include <csignal>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "hook/command.h"
#include "main/args.h"
#include "main/command_table.h"
#include "main/run.h"
#include "main/runtime.h"

int program_main(int argc, char** argv) {
    // A write to a closed pipe or socket must fail with EPIPE, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    const main::CommandEntry* command = args.empty() ? nullptr : main::find_command(args.front());
    const unsigned threads = command != nullptr && command->task_pool ? main::pool_threads() : 1;
    // The hooks run at every turn of every session: with nothing to take they
    // end here, before any thread or event loop is made.
    if (!args.empty() && args.front() == "hook" && !main::wants_help(args)) {
        const main::ParsedArgs parsed = main::parse_args(std::span<const std::string>(args).subspan(1));
        auto prepared = hook::prepare(parsed.positional.empty() ? std::string() : parsed.positional.front());
        if (const int* done = std::get_if<int>(&prepared)) main::end_process(*done);
        main::run_to_exit(
            [invocation = std::get<hook::Invocation>(std::move(prepared))] { return hook::run_hook(invocation); },
            threads);
    }
    if (command != nullptr && command->quick != nullptr && !main::wants_help(args)) {
        const main::ParsedArgs parsed = main::parse_args(std::span<const std::string>(args).subspan(1));
        if (const auto done = command->quick(parsed)) main::end_process(*done);
    }
    main::run_to_exit([args] { return main::run(args); }, threads);
}
