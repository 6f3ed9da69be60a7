#include "main/entry.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "main/runtime.h"
#include "main/run.h"
#include "util/build_config.h"

int program_main(int argc, char** argv) {
    // A write to a closed pipe or socket must fail with EPIPE, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--version") {
        std::printf("quillmere %s\n", util::build::version);
        return 0;
    }
    main::run_to_exit([args] { return main::run(args); });
}
