// test_client [--detached] run PROGRAM ARGS…     runs the program; exits with its exit code
// test_client [--detached] request SOCKET LINE   sends the line to the Unix socket, prints the reply line
//
// With --detached the work is done by a worker that a short-lived middle
// process forks, so the worker's parent is init (or the nearest subreaper)
// and neither this process nor anything above it is among the ancestors of
// the worker or the program. Before the work the worker checks that no
// Claude Code process is among its ancestors; when one is, it exits with 77
// and a line that begins "test_client: ", which the tests take as a reason
// to skip.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "trigger/ancestor.h"

namespace {

constexpr int kSkip = 77;
constexpr int kBroken = 70;

bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

int wait_code(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return kBroken;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int run(char** argv) {
    const pid_t pid = ::fork();
    if (pid < 0) return kBroken;
    if (pid == 0) {
        ::execv(argv[0], argv);
        std::fprintf(stderr, "test_client: cannot run %s: %s\n", argv[0], std::strerror(errno));
        ::_exit(127);
    }
    return wait_code(pid);
}

int request(const char* socket_path, const char* line) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path, sizeof address.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "test_client: cannot connect to %s: %s\n", socket_path, std::strerror(errno));
        return kBroken;
    }
    if (!write_all(fd, std::string(line) + "\n")) return kBroken;
    std::string reply;
    char c = 0;
    for (;;) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') break;
        reply += c;
    }
    ::close(fd);
    return write_all(1, reply + "\n") ? 0 : kBroken;
}

int usage() {
    std::fprintf(stderr, "test_client: [--detached] run PROGRAM ARGS… | [--detached] request SOCKET LINE\n");
    return kBroken;
}

// The form and its words: argv[0] is the form.
int work(int argc, char** argv) {
    const std::string form = argv[0];
    if (form == "run" && argc >= 2) return run(argv + 1);
    if (form == "request" && argc == 3) return request(argv[1], argv[2]);
    return usage();
}

int work_as_person(int argc, char** argv) {
    if (auto found = trigger::claude_ancestor(::getpid())) {
        std::fprintf(stderr, "test_client: a Claude Code process is among this process's ancestors (%s)\n",
                     found->c_str());
        return kSkip;
    }
    return work(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    if (std::string(argv[1]) != "--detached") return work(argc - 1, argv + 1);
    if (argc < 3) return usage();
    int status_pipe[2];
    if (::pipe2(status_pipe, O_CLOEXEC) != 0) return kBroken;
    const pid_t middle = ::fork();
    if (middle < 0) return kBroken;
    if (middle == 0) {
        const pid_t self = ::getpid();
        if (::fork() == 0) {
            ::close(status_pipe[0]);
            while (::getppid() == self) ::usleep(1000);  // until the middle process is gone
            const unsigned char code = static_cast<unsigned char>(work_as_person(argc - 2, argv + 2));
            write_all(status_pipe[1], std::string(1, static_cast<char>(code)));
            ::_exit(0);
        }
        ::_exit(0);
    }
    ::close(status_pipe[1]);
    wait_code(middle);
    unsigned char code = kBroken;
    while (::read(status_pipe[0], &code, 1) < 0 && errno == EINTR) {
    }
    return code;
}
