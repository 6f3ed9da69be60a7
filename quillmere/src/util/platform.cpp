/*
 * Thin wrappers over POSIX for process-level work: error text, the running executable's path, a
 * durable fsync, the current umask, close-on-exec, and starting child programs. Each spawn builds
 * SpawnSetup's file actions and attributes with default signal handling and builds argv with
 * argv_of. run_capture and run_feeding wait for the child with reap before they return.
 * run_capture collects a child's standard output and error through two pipes, and run_feeding
 * writes text to its standard input. spawn_process starts a child without waiting, and
 * start_detached pairs it with a background reap. Failures come back as Result errors that carry
 * os_error text.
 */
#include "util/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <system_error>
#include <thread>

#include "util/spawn.h"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

// POSIX defines environ, but no standard header has to declare it.
extern char** environ;

namespace util {

// generic_category maps an errno value to its strerror-style text.
std::string os_error(int errnum) { return std::generic_category().message(errnum); }

std::optional<std::filesystem::path> executable_path() {
#ifdef __APPLE__
    std::uint32_t size = 0;
    // Called with size 0, the call fails and stores the buffer size it needs, which the second
    // call then fills.
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) return std::nullopt;
    // The buffer is cut at the first NUL byte.
    buffer.resize(buffer.find('\0'));
    if (buffer.empty()) return std::nullopt;
    return std::filesystem::path(buffer);
#else
    std::error_code ec;
    // On Linux the link /proc/self/exe names the running binary; a read failure gives none.
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    return path;
#endif
}

Result<void> full_sync(int fd) {
    while (true) {
#ifdef __APPLE__
        // On macOS, fsync does not flush the drive's write cache; F_FULLFSYNC does.
        const int rc = fcntl(fd, F_FULLFSYNC);
#else
        const int rc = fsync(fd);
#endif
        if (rc == 0) return {};
        // An interrupted call is retried; any other errno comes back as text.
        if (errno != EINTR) return fail(os_error(errno));
    }
}

mode_t file_creation_mask() {
#ifdef __linux__
    // The Umask line of the process status reports the mask without changing it; "e" opens the
    // file close-on-exec.
    if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, status)) found = std::sscanf(line, "Umask: %o", &mask) == 1;
        std::fclose(status);
        // Only the permission bits are kept.
        if (found) return static_cast<mode_t>(mask & 0777);
    }
#endif
    // Elsewhere only umask tells, and it sets the mask too: a child of our
    // own reads it there and hands it back.
    int fds[2];
    // Without a pipe, the usual default 022 is assumed.
    if (pipe(fds) != 0) return 022;
    // Close-on-exec keeps programs that other threads spawn meanwhile from holding these ends.
    set_cloexec(fds[0]);
    set_cloexec(fds[1]);
    const pid_t pid = fork();
    if (pid == 0) {
        // umask(0) changes only the forked child's mask, so the parent's mask stays as it was.
        const mode_t mask = umask(0);
        (void)!write(fds[1], &mask, sizeof mask);
        _exit(0);
    }
    close(fds[1]);
    mode_t mask = 022;
    // A failed fork or a short read falls back to 022.
    if (pid < 0 || read(fds[0], &mask, sizeof mask) != sizeof mask) mask = 022;
    close(fds[0]);
    // Reaping the child keeps it from lingering as a zombie.
    if (pid > 0) reap(pid);
    return mask & 0777;
}

bool set_cloexec(int fd) {
    // Reading the flags first keeps the descriptor's other flags.
    const int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

namespace {

// Gives the child descriptor `target` our `fd`, or the null device opened
// with `mode` when `fd` is negative.
void stream_or_null(SpawnSetup& setup, int target, int fd, int mode) {
    if (fd >= 0) posix_spawn_file_actions_adddup2(&setup.actions, fd, target);
    else posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", mode, 0);
}

// Reads two pipes to their ends at once, so that a child that fills one
// while we wait on the other cannot stall; closes both.
void read_both(Descriptor& first, std::string& first_text, Descriptor& second, std::string& second_text) {
    Descriptor* ends[2] = {&first, &second};
    std::string* texts[2] = {&first_text, &second_text};
    pollfd fds[2] = {{first.get(), POLLIN, 0}, {second.get(), POLLIN, 0}};
    // poll ignores a negative fd, so the loop ends once both pipes have reached end of file or
    // failed.
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        // poll blocks with no timeout; a failure other than EINTR stops reading with what has
        // arrived so far.
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                texts[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
            }
        }
    }
    for (Descriptor* end : ends) end->reset();
}

// Our environment as NAME=value texts, with `env` set on top in its order.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& env) {
    std::vector<std::string> assignments;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        // Example: with PATH=/bin and LANG=C in our environment and env {LANG, en}, the result is
        // PATH=/bin, LANG=en.
        const bool replaced = std::any_of(env.begin(), env.end(), [&](const auto& pair) { return pair.first == name; });
        if (!replaced) assignments.emplace_back(text);
    }
    for (const auto& [name, value] : env) assignments.push_back(name + "=" + value);
    return assignments;
}

}  // namespace

Result<ChildOutput> run_capture(const std::string& program, const std::vector<std::string>& args) {
    auto out = make_pipe();
    if (!out) return fail(os_error(out.error()));
    auto err = make_pipe();
    if (!err) return fail(os_error(err.error()));

    SpawnSetup setup;
    setup.default_signals();
    // The child reads /dev/null, so a program that waits for input sees end of file at once.
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out->write.get(), 1);
    posix_spawn_file_actions_adddup2(&setup.actions, err->write.get(), 2);

    std::vector<char*> argv = argv_of(program, args);
    pid_t pid = 0;
    const int spawned =
        posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    // Our copies of the write ends must close before reading, or the pipes would never reach end
    // of file and read_both would wait forever.
    out->write.reset();
    err->write.reset();
    if (spawned != 0) return fail(os_error(spawned));

    ChildOutput result;
    // Both streams are drained before reaping, so a child blocked on a full pipe can still finish.
    read_both(out->read, result.output, err->read, result.errors);

    const auto status = reap(pid);
    if (!status) return fail(os_error(errno));
    // exit_code is set only for a normal exit; a child ended by a signal leaves ChildOutput's
    // default.
    if (WIFEXITED(*status)) result.exit_code = WEXITSTATUS(*status);
    return result;
}

Result<ChildExit> run_feeding(const std::string& program, const std::vector<std::string>& args,
                              const std::vector<std::pair<std::string, std::string>>& env, std::string_view input) {
    auto in = make_pipe();
    if (!in) return fail(os_error(in.error()));

    SpawnSetup setup;
    setup.default_signals();
    // The pipe's read end becomes the child's standard input.
    posix_spawn_file_actions_adddup2(&setup.actions, in->read.get(), 0);
#ifdef __APPLE__
    // Every descriptor the file actions do not name is closed there.
    posix_spawn_file_actions_addinherit_np(&setup.actions, 1);
    posix_spawn_file_actions_addinherit_np(&setup.actions, 2);
#else
    // Descriptors from 3 up are closed in the child, which keeps only its standard streams.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
#endif

    std::vector<std::string> assignments = environment_with(env);
    std::vector<char*> envp;
    // envp points into `assignments`, which must outlive the posix_spawn call below.
    for (auto& assignment : assignments) envp.push_back(assignment.data());
    envp.push_back(nullptr);
    std::vector<char*> argv = argv_of(program, args);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so `program` must name the file itself.
    const int spawned = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    // Closing our read end leaves the child as the only reader, so a write into a pipe the child
    // closed fails with EPIPE instead of blocking.
    in->read.reset();
    if (spawned != 0) return fail(os_error(spawned));

    // A child that does not read its input makes the write fail with EPIPE
    // (this program ignores SIGPIPE); it runs to its end all the same.
    while (!input.empty()) {
        const ssize_t n = write(in->write.get(), input.data(), input.size());
        if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
        else if (n < 0 && errno == EINTR) continue;
        else break;
    }
    // Closing the write end gives the child end of file on its input.
    in->write.reset();

    const auto status = reap(pid);
    if (!status) return fail(os_error(errno));
    // A child ended by a signal gives no exit code.
    return ChildExit{WIFEXITED(*status) ? std::optional<int>(WEXITSTATUS(*status)) : std::nullopt};
}

Result<pid_t> spawn_process(const std::string& program, const std::vector<std::string>& args,
                            const Detached& how) {
    SpawnSetup setup;
    // own_session starts the child in a new session of its own.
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
    // search_path chooses between looking `program` up on PATH and taking it as a path.
    const int spawned = how.search_path
                            ? posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ)
                            : posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    if (spawned != 0) return fail(os_error(spawned));
    // The pid comes back unreaped; the caller must collect it, as start_detached does through
    // reap_in_background.
    return pid;
}

void reap_in_background(pid_t pid) {
    try {
        // The detached thread waits on the child so that it does not stay a zombie once it ends;
        // std::thread reports a failure to start by throwing system_error.
        std::thread([pid] { reap(pid); }).detach();
    } catch (const std::system_error&) {
        // No thread: the child runs all the same; the process that ends us
        // collects it.
    }
}

Result<void> start_detached(const std::string& program, const std::vector<std::string>& args) {
    // Detached's default settings apply.
    auto pid = spawn_process(program, args, {});
    if (!pid) return fail(pid.error());
    reap_in_background(*pid);
    return {};
}

}  // namespace util
