#include "main/entry.h"

#include <csignal>
#include <string>
#include <vector>

#include "main/command_table.h"
#include "main/run.h"
#include "main/runtime.h"

int program_main(int argc, char** argv) {
    // A write to a closed pipe or socket must fail with EPIPE, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    const main::CommandEntry* command = args.empty() ? nullptr : main::find_command(args.front());
    const unsigned threads = command != nullptr && command->task_pool ? main::pool_threads() : 1;
    main::run_to_exit([args] { return main::run(args); }, threads);
}
