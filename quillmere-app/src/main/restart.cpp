/*
 * Re-runs the program in place with the arguments it was started with. `start_arguments` reads
 * them through _NSGetArgv on macOS or from /proc/self/cmdline elsewhere. `restart` swaps in the
 * given path as argv[0], flushes stdio, clears the signal mask and calls execv, which returns only
 * on failure.
 */
#include "main/restart.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>

#ifdef __APPLE__
#include <crt_externs.h>
#endif

#include "main/threads.h"
#include "util/platform.h"

namespace quillmere_app {

std::vector<std::string> start_arguments() {
    std::vector<std::string> arguments;
#ifdef __APPLE__
    char** argv = *_NSGetArgv();
    for (int i = 0; i < *_NSGetArgc(); ++i) arguments.emplace_back(argv[i]);
#else
    // The kernel's copy of the command line: NUL after each argument.
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // Example: "a\0b\0" gives "a" and "b". A final argument with no NUL runs to the end of the
    // text, and an empty file gives no arguments.
    for (std::size_t at = 0; at < text.size();) {
        const auto end = text.find('\0', at);
        arguments.push_back(text.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
#endif
    return arguments;
}

void restart(const std::filesystem::path& executable) {
    std::vector<std::string> arguments = start_arguments();
    // A placeholder entry makes `front()` valid, so the program path can become argv[0].
    if (arguments.empty()) arguments.emplace_back();
    arguments.front() = executable.native();
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    // Without the flush, output still buffered would be lost when the image is replaced.
    std::fflush(nullptr);
    // The new image inherits this thread's signal mask: it starts with none blocked.
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::execv(executable.c_str(), argv.data());
    diagnose("could not restart: " + util::os_error(errno));
}

}  // namespace quillmere_app
