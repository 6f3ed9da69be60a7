/*
 * Runs a program as a child with its three standard streams connected to the test, feeds it its
 * input and collects its output and exit status. Each stream is a close-on-exec pipe, or for
 * output optionally a raw pseudo-terminal; spawn puts the child's ends on descriptors 0 to 2 and
 * the parent then closes its copies. One poll loop writes the input without blocking and drains
 * both outputs until both end or the timeout kills the child, which is then reaped.
 */
#include "support/run_program.h"

#include <fcntl.h>
#include <pty.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <stdexcept>

extern char** environ;

namespace testing_support {
namespace {

struct Pipe {
    int read_end = -1;
    int write_end = -1;
};

// O_CLOEXEC keeps both ends out of the child; only the copies dup2 makes onto 0, 1 and 2 survive
// the exec, since they do not carry the flag.
Pipe make_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    return {fds[0], fds[1]};
}

// A pseudo-terminal as a pipe: the child writes to its terminal end, the
// test reads the other. Raw, so that no line feed becomes CR LF.
Pipe make_terminal() {
    // openpty's first descriptor is the side the test reads, the second the terminal the child
    // writes to.
    int reader = -1, writer = -1;
    termios raw{};
    cfmakeraw(&raw);
    if (openpty(&reader, &writer, nullptr, &raw, nullptr) != 0)
        throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
    fcntl(reader, F_SETFD, FD_CLOEXEC);
    fcntl(writer, F_SETFD, FD_CLOEXEC);
    return {reader, writer};
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// "NAME=value" texts: the inherited environment with the run's changes.
std::vector<std::string> child_environment(const ProgramRun& run) {
    std::map<std::string, std::string> vars;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        auto eq = text.find('=');
        if (eq != std::string::npos) vars[text.substr(0, eq)] = text.substr(eq + 1);
    }
    // Changes apply in order, so a later entry for the same name wins; unsetting an absent
    // variable does nothing.
    for (const auto& [name, value] : run.env) {
        if (value) vars[name] = *value;
        else vars.erase(name);
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
    return out;
}

pid_t spawn(const ProgramRun& run, Pipe& in, Pipe& out, Pipe& err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read_end, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write_end, 1);
    posix_spawn_file_actions_adddup2(&actions, err.write_end, 2);
    // Without a folder the child keeps the test's working folder.
    if (!run.folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, run.folder.c_str());

    // The test process ignores SIGPIPE; the child starts with the default.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> words;
    words.push_back(run.program);
    words.insert(words.end(), run.args.begin(), run.args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_texts = child_environment(run);
    std::vector<char*> envp;
    for (auto& e : env_texts) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, run.program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
    return pid;
}

// Appends what the ready descriptor holds; closes it at its end.
void drain(const pollfd& polled, int& fd, std::string& text) {
    // revents also reports hang-ups and errors, so the read is tried then too: 0 bytes or an error
    // other than EINTR closes the descriptor, taking it out of the loop.
    if (fd < 0 || polled.revents == 0) return;
    char buffer[65536];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR) close_fd(fd);
}

}  // namespace

ProgramResult run_program(const ProgramRun& run) {
    // A child that exits before reading all its input then makes write fail with EPIPE instead of
    // killing the test.
    std::signal(SIGPIPE, SIG_IGN);
    Pipe in = make_pipe();
    Pipe out = run.on_terminal ? make_terminal() : make_pipe();
    Pipe err = run.on_terminal ? make_terminal() : make_pipe();
    pid_t pid = spawn(run, in, out, err);
    // The parent must drop the child's ends, or the output ends would never report their end and
    // the loop would run until the timeout.
    close_fd(in.read_end);
    close_fd(out.write_end);
    close_fd(err.write_end);
    // Non-blocking input goes in pieces as poll reports room while the outputs keep draining, so
    // neither side waits on the other's full buffer.
    fcntl(in.write_end, F_SETFL, O_NONBLOCK);

    ProgramResult result;
    std::size_t written = 0;
    // Empty input closes standard input at once, so the child sees its end immediately.
    if (run.input.empty()) close_fd(in.write_end);
    auto deadline = std::chrono::steady_clock::now() + run.timeout;
    // Only the outputs keep the loop going: input still unwritten when both have closed is
    // dropped.
    while (out.read_end >= 0 || err.read_end >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            result.timed_out = true;
            break;
        }
        // poll skips entries with a negative descriptor, so closed streams simply stop taking
        // part.
        pollfd fds[3] = {{out.read_end, POLLIN, 0}, {err.read_end, POLLIN, 0}, {in.write_end, POLLOUT, 0}};
        if (::poll(fds, 3, static_cast<int>(left.count())) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        drain(fds[0], out.read_end, result.out);
        drain(fds[1], err.read_end, result.err);
        if (fds[2].revents != 0) {
            ssize_t n = ::write(in.write_end, run.input.data() + written, run.input.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            // A real write error, such as EPIPE after the child closed its input, stops the
            // writing; EAGAIN waits for the next round.
            if (n < 0 && errno != EAGAIN && errno != EINTR) close_fd(in.write_end);
            if (written == run.input.size()) close_fd(in.write_end);
        }
    }
    close_fd(in.write_end);
    close_fd(out.read_end);
    close_fd(err.read_end);

    int status = 0;
    // Blocks until the child ends, also after a timeout kill; code stays -1 unless the child
    // exited normally.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.code = WEXITSTATUS(status);
    return result;
}

ProgramResult run_program(std::vector<std::string> args) {
    ProgramRun run;
    run.args = std::move(args);
    return run_program(run);
}

}  // namespace testing_support
