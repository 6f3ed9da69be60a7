#include "main/entry.h"

#include <csignal>
#include <string>
#include <vector>

#include "main/run.h"
#include "main/runtime.h"

int program_main(int argc, char** argv) {
    // A write to a closed pipe or socket must fail with EPIPE, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    main::run_to_exit([args] { return main::run(args); });
}
