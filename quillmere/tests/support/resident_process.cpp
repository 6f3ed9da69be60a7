/*
 * Starts the real program as a child process in a test's data folder and talks to it over its Unix
 * socket. Program spawns it with the test's environment plus the data folder and the file token
 * store, appends its output to test.out, and kills and reaps it when destroyed. Client connects
 * with retries, keeps received bytes in a pending buffer, and hands them out line by line; request
 * pairs one JSON line sent with one line read back. wait_until is the polling loop under the
 * process waits, the connect retries and stop_resident.
 */
#include "support/resident_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testing_support {

// The condition runs before the clock is checked, so it runs at least once and a limit of 0 ms
// means exactly one try; a success can be seen up to about 5 ms late.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(5ms);
    }
}

bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds limit) {
    return wait_until([&] { return std::filesystem::exists(path); }, limit);
}

// A missing log opens as a failed stream, so the result is then empty.
std::vector<std::string> log_lines_with(const std::filesystem::path& home, const std::string& text) {
    std::ifstream in(home / "quillmere.log");
    std::vector<std::string> found;
    for (std::string line; std::getline(in, line);)
        if (line.find(text) != std::string::npos) found.push_back(line);
    return found;
}

std::filesystem::path socket_in(const std::filesystem::path& home) {
    return home / "quillmere.sock";
}

void stop_resident(const std::filesystem::path& home) {
    // A zero limit gives a single connection attempt (see wait_until), so when nothing listens
    // this returns at once.
    auto client = Client::connect(socket_in(home), 0ms);
    if (!client) return;
    client->request({{"op", "stop"}, {"id", 1}});
    // The socket file disappearing is taken as the resident's end; after 5 s this returns anyway,
    // reporting nothing.
    wait_until([&] { return !std::filesystem::exists(socket_in(home)); });
}

// With stay set the flag is appended to the default, giving the args {"resident", "--stay"}.
Program::Options resident_options(const ResidentOptions& options) {
    Program::Options out;
    if (options.stay) out.args.push_back("--stay");
    out.env = options.env;
    out.program = options.program;
    return out;
}

// The map makes each later assignment win: inherited variables, then QUILLMERE_HOME and
// QUILLMERE_TOKEN_STORE, then options.env, which can override even those two.
Program::Program(const std::filesystem::path& home, Options options) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    env["QUILLMERE_HOME"] = home.string();
    env["QUILLMERE_TOKEN_STORE"] = "file";
    for (const auto& [name, value] : options.env) env[name] = value;

    std::vector<std::string> env_text;
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> args = {options.program};
    args.insert(args.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = (home / "test.out").string();
    // Input reads as empty, output is appended so runs sharing a folder keep each other's text,
    // and standard error becomes a copy of standard output.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // Every descriptor the program holds is then its own.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    const int rc = posix_spawn(&pid_, options.program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
}

Program::~Program() {
    kill_now();
}

// SIGKILL and then a blocking waitpid, so no zombie stays behind; the flag stops a second kill of
// a pid already reaped by wait_exit. No exit code is recorded here.
void Program::kill_now() {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
}

// Polls waitpid with WNOHANG every 5 ms; once reaped, later calls return the stored code. A
// process ended by a signal is reaped but leaves code_ empty.
std::optional<int> Program::wait_exit(std::chrono::milliseconds limit) {
    if (!reaped_) {
        wait_until(
            [&] {
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
                reaped_ = true;
                if (WIFEXITED(status)) code_ = WEXITSTATUS(status);
                return true;
            },
            limit);
    }
    return code_;
}

// A single check; the reaped flag separates a process ended by a signal (no code, but reaped) from
// one still running.
bool Program::running() {
    return !wait_exit(0ms) && !reaped_;
}

// A path with no room left for the terminating zero in sun_path fails at once. Each attempt uses a
// new socket, because one whose connect failed is closed, not reused.
std::optional<Client> Client::connect(const std::filesystem::path& socket, std::chrono::milliseconds limit) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket.string();
    if (path.size() >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    std::optional<Client> client;
    wait_until(
        [&] {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                client.emplace(Client(fd));
                return true;
            }
            ::close(fd);
            return false;
        },
        limit);
    return client;
}

Client::Client(Client&& other) noexcept : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}

Client::~Client() {
    if (fd_ >= 0) ::close(fd_);
}

// Loops over partial sends; MSG_NOSIGNAL makes a closed peer an error return instead of SIGPIPE.
// False on an error or a zero-byte send, possibly after part of the bytes went out.
bool Client::send_bytes(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

void Client::finish_sending() {
    ::shutdown(fd_, SHUT_WR);
}

// Buffered lines are served before reading more, so one recv that brought several lines answers
// several calls. The limit covers the whole call. Bytes after the last newline wait in pending_,
// and an unterminated tail at the end of input is not returned.
std::optional<std::string> Client::read_line(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto newline = pending_.find('\n');
        if (newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return std::nullopt;
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

// Buffered text means data did come, so this is false without reading; a poll timeout or a
// received byte is false too.
bool Client::closed_without_data(std::chrono::milliseconds limit) {
    if (!pending_.empty()) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, 0);
    // A reset counts too: a peer that closes with our request unread sends one.
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// A failed send, no reply within read_line's default 5 s, or a line that is not JSON all give
// null.
util::Json Client::request(const util::Json& object) {
    if (!send_bytes(util::dump(object) + "\n")) return nullptr;
    auto line = read_line();
    if (!line) return nullptr;
    return util::parse_json(*line).value_or(nullptr);
}

}  // namespace testing_support
