#include <csignal>
#include <cstdio>
#include <string_view>

#include "util/build_config.h"

int main(int argc, char** argv) {
    // A write to a closed pipe or socket must fail with EPIPE, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    if (argc >= 2 && std::string_view(argv[1]) == "--version") {
        std::printf("quillmere %s\n", util::build::version);
        return 0;
    }
    std::fprintf(stderr, "quillmere: this command is not available yet\n");
    return 2;
}
