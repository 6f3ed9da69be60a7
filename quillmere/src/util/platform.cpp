#include "util/platform.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

extern char** environ;

namespace util {

std::string os_error(int errnum) { return std::generic_category().message(errnum); }

std::optional<std::filesystem::path> executable_path() {
#ifdef __APPLE__
    std::uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) return std::nullopt;
    buffer.resize(buffer.find('\0'));
    if (buffer.empty()) return std::nullopt;
    return std::filesystem::path(buffer);
#else
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    return path;
#endif
}

Result<void> full_sync(int fd) {
    while (true) {
#ifdef __APPLE__
        const int rc = fcntl(fd, F_FULLFSYNC);
#else
        const int rc = fsync(fd);
#endif
        if (rc == 0) return {};
        if (errno != EINTR) return fail(os_error(errno));
    }
}

bool set_cloexec(int fd) {
    const int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

namespace {

// Creates a pipe whose two ends are close-on-exec from the start.
int make_pipe(int fds[2]) {
#ifdef __APPLE__
    if (pipe(fds) != 0) return errno;
    if (!set_cloexec(fds[0]) || !set_cloexec(fds[1])) {
        const int err = errno;
        close(fds[0]);
        close(fds[1]);
        return err;
    }
    return 0;
#else
    return pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno;
#endif
}

// posix_spawn's attributes and file actions, released on every path out.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // The child starts with default signal handling (SIGPIPE included) and
    // no signal blocked; `extra` adds further POSIX_SPAWN_* flags.
    void default_signals(short extra = 0) {
        sigset_t defaults, none;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setsigmask(&attr, &none);
        short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extra;
#ifdef __APPLE__
        // pipe() there cannot mark its ends close-on-exec at once; close every
        // descriptor the file actions do not name.
        flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
        posix_spawnattr_setflags(&attr, flags);
    }
};

// The argument vector posix_spawn takes: the program, then its arguments.
std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Gives the child descriptor `target` our `fd`, or the null device opened
// with `mode` when `fd` is negative.
void stream_or_null(SpawnSetup& setup, int target, int fd, int mode) {
    if (fd >= 0) posix_spawn_file_actions_adddup2(&setup.actions, fd, target);
    else posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", mode, 0);
}

}  // namespace

Result<ChildOutput> run_capture(const std::string& program, const std::vector<std::string>& args) {
    int out[2];
    if (int err = make_pipe(out); err != 0) return fail(os_error(err));

    SpawnSetup setup;
    setup.default_signals();
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out[1], 1);
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);

    std::vector<char*> argv = argv_of(program, args);
    pid_t pid = 0;
    const int spawned =
        posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        return fail(os_error(spawned));
    }

    ChildOutput result;
    char buffer[4096];
    while (true) {
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n > 0) result.output.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR) break;
    }
    close(out[0]);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail(os_error(errno));
    }
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
}

Result<pid_t> spawn_detached(const std::string& program, const std::vector<std::string>& args,
                             const Detached& how) {
    SpawnSetup setup;
    setup.default_signals(how.own_session ? POSIX_SPAWN_SETSID : 0);
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    stream_or_null(setup, 1, how.output, O_WRONLY);
    stream_or_null(setup, 2, how.errors, O_WRONLY);
#ifdef __linux__
    // The child may outlive us: it keeps none of the descriptors we
    // inherited from whoever ran us.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
#endif

    std::vector<char*> argv = argv_of(program, args);
    pid_t pid = 0;
    const int spawned = how.search_path
                            ? posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ)
                            : posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    if (spawned != 0) return fail(os_error(spawned));
    return pid;
}

void reap_in_background(pid_t pid) {
    try {
        std::thread([pid] {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread: the child runs all the same; the process that ends us
        // collects it.
    }
}

Result<void> start_detached(const std::string& program, const std::vector<std::string>& args) {
    auto pid = spawn_detached(program, args, {});
    if (!pid) return fail(pid.error());
    reap_in_background(*pid);
    return {};
}

}  // namespace util
