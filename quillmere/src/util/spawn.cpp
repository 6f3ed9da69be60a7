/*
 * Shared building blocks for starting child processes with posix_spawn: the attribute and
 * file-action setup, pipes that do not leak into children, the null-terminated argument vector,
 * and a wait that survives EINTR.
 */
#include "util/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace util {

SpawnSetup::SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
}

SpawnSetup::~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
}

void SpawnSetup::default_signals(short extra) {
    sigset_t defaults, none;
    sigemptyset(&defaults);
    // Exec resets caught signals by itself, but an ignored one stays ignored; naming SIGPIPE here
    // undoes that, so the child dies on a broken pipe as usual.
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // An empty mask, so signals blocked in the spawning thread are not inherited.
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extra;
#ifdef __APPLE__
    // pipe() there cannot mark its ends close-on-exec at once; close every
    // descriptor the file actions do not name.
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    posix_spawnattr_setflags(&attr, flags);
}

std::expected<Pipe, int> make_pipe() {
    int fds[2];
#ifdef __APPLE__
    if (::pipe(fds) != 0) return std::unexpected(errno);
    // Wrapped before the flags are set so both ends are closed on the failure return; errno is
    // read into the result before they close.
    Pipe pipe{Descriptor(fds[0]), Descriptor(fds[1])};
    if (!set_cloexec(fds[0]) || !set_cloexec(fds[1])) return std::unexpected(errno);
    return pipe;
#else
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
    return Pipe{Descriptor(fds[0]), Descriptor(fds[1])};
#endif
}

std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    return argv;
}

std::optional<int> reap(pid_t pid) {
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) return status;
        if (errno != EINTR) return std::nullopt;
    }
}

}  // namespace util
