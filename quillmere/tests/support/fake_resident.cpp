/*
 * Stands in for the resident on a Unix socket. One serving thread polls the listener, a wake pipe
 * and every connection, splits input into lines and answers each one through the test's handler,
 * or with a built-in reply for hello. The test-side methods never touch connections: they record
 * data under the mutex and write one byte to the wake pipe, leaving all socket work to the serving
 * thread. A reply of kind stream turns its connection into a stream that later receives the lines
 * queued by push().
 */
#include "support/fake_resident.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "util/env.h"

namespace testing_support {

struct FakeResident::State {
    std::filesystem::path socket;
    FakeResidentHandler handler;
    std::optional<FakeReply> hello;  // none: a current resident's reply
    std::optional<std::string> bound;  // the socket file's stamp once bound
    int listener = -1;
    int wake_pipe[2] = {-1, -1};
    std::thread thread;
    mutable std::mutex mutex;
    std::vector<FakeLocalRequest> requests;
    std::vector<std::string> lines;   // every line received
    std::vector<std::string> pushed;  // lines for the streams, not sent yet
    std::size_t streams = 0;
    bool stopped = false;

    struct Conn {
        std::uint64_t number;
        std::string pending;
        bool streaming = false;
    };
    // Connections by descriptor. Only the serving thread reads or changes this map, so it needs no
    // lock.
    std::map<int, Conn> conns;

    // What the test asks of the serving thread, one byte on the wake pipe.
    static constexpr char quit = 'q', flush = 'p', close_all = 'c';

    void tell(char what) {
        [[maybe_unused]] auto written = ::write(wake_pipe[1], &what, 1);
    }

    static bool send_all(int fd, const std::string& text) {
        return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }

    void count_streams() {
        std::size_t open = 0;
        // Counted without the lock because conns belongs to the serving thread; only the result is
        // published under it.
        for (const auto& [fd, conn] : conns) open += conn.streaming;
        std::lock_guard lock(mutex);
        streams = open;
    }

    util::Json hello_reply() const {
        return {{"ok", true},       {"version", "0.6.9"}, {"protocol", 2},   {"accepts", {1, 2}},
                {"pid", ::getpid()}, {"stay", false},      {"exe", "/fake"}, {"binary", nullptr},
                {"stale", false},    {"build", "release"}, {"store", "file"}};
    }

    // False when the connection is to be closed.
    bool answer(int fd, Conn& conn, const std::string& line) {
        {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        }
        // Once a connection is streaming, its incoming lines are only recorded, never answered.
        if (conn.streaming) return true;
        const util::Json request = util::parse_json(line).value_or(nullptr);
        FakeReply reply;
        // hello requests are answered here and are neither added to requests() nor passed to the
        // handler.
        if (util::json_str(request, "op") == "hello") {
            reply = hello ? *hello : FakeReply::with(hello_reply());
        } else {
            const FakeLocalRequest seen{request, conn.number};
            {
                std::lock_guard lock(mutex);
                requests.push_back(seen);
            }
            reply = handler(seen);
        }
        if (reply.kind == FakeReply::Kind::close) return false;
        if (reply.kind == FakeReply::Kind::silent) return true;
        if (reply.kind == FakeReply::Kind::lines) {
            std::string text;
            for (const auto& raw : reply.lines) text += raw + "\n";
            return send_all(fd, text);
        }
        // A non-object body is replaced by an empty object. Every reply gets "v": 2 and echoes the
        // request's id, or null when the request had none.
        util::Json body = reply.body.is_object() ? reply.body : util::Json::object();
        body["v"] = 2;
        body["id"] = util::field(request, "id") ? request["id"] : util::Json();
        if (!send_all(fd, util::dump(body) + "\n")) return false;
        // The stream reply itself goes out first; only then is the connection marked streaming and
        // counted.
        if (reply.kind == FakeReply::Kind::stream) {
            conn.streaming = true;
            count_streams();
        }
        return true;
    }

    void write_pushed() {
        std::vector<std::string> out;
        {
            std::lock_guard lock(mutex);
            // Swapping under the lock takes every queued line at once and leaves the queue empty
            // for later pushes.
            out.swap(pushed);
        }
        std::vector<int> failed;
        for (const auto& [fd, conn] : conns) {
            if (!conn.streaming) continue;
            for (const auto& line : out) {
                if (!send_all(fd, line + "\n")) {
                    failed.push_back(fd);
                    break;
                }
            }
        }
        // Failed connections are closed after the loop because close_conn erases from conns, which
        // would break the iteration.
        for (int fd : failed) close_conn(fd);
    }

    void close_streams() {
        std::vector<int> streaming;
        for (const auto& [fd, conn] : conns)
            if (conn.streaming) streaming.push_back(fd);
        for (int fd : streaming) close_conn(fd);
    }

    void close_conn(int fd) {
        ::close(fd);
        // The flag is read before the erase, and the count is refreshed only when a streaming
        // connection went away.
        const bool streaming = conns[fd].streaming;
        conns.erase(fd);
        if (streaming) count_streams();
    }

    void serve() {
        std::uint64_t next = 1;
        for (;;) {
            std::vector<pollfd> fds = {{wake_pipe[0], POLLIN, 0}, {listener, POLLIN, 0}};
            for (const auto& [fd, conn] : conns) fds.push_back({fd, POLLIN, 0});
            // A failed poll, such as one interrupted by a signal, just polls again.
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents) {
                char what = quit;
                // A failed read of the wake pipe ends the loop just as quit does. The pipe is
                // served first, and continue skips the other descriptors this round; poll reports
                // them again on the next pass.
                if (::read(wake_pipe[0], &what, 1) != 1 || what == quit) break;
                if (what == flush) write_pushed();
                if (what == close_all) close_streams();
                continue;
            }
            if (fds[1].revents & POLLIN) {
                const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                // Connections are numbered 1, 2, … in accept order, and that number travels with
                // every request from the connection.
                if (fd >= 0) conns[fd] = Conn{next++, {}};
            }
            for (std::size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                const int fd = fds[i].fd;
                char buffer[65536];
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                // Zero means the peer closed and a negative value means an error; either way the
                // connection is closed.
                if (n <= 0) {
                    close_conn(fd);
                    continue;
                }
                Conn& conn = conns[fd];
                conn.pending.append(buffer, static_cast<std::size_t>(n));
                // Only complete lines are answered, and a trailing fragment stays in pending until
                // its newline arrives. For example, "ab\ncd" answers "ab" and keeps "cd".
                for (auto newline = conn.pending.find('\n'); newline != std::string::npos;
                     newline = conn.pending.find('\n')) {
                    const std::string line = conn.pending.substr(0, newline);
                    conn.pending.erase(0, newline + 1);
                    // close_conn erases the Conn that conn refers to, so the loop must stop here;
                    // unanswered lines are dropped with the connection.
                    if (!answer(fd, conn, line)) {
                        close_conn(fd);
                        break;
                    }
                }
            }
        }
        for (const auto& [fd, conn] : conns) ::close(fd);
        conns.clear();
    }
};

FakeResident::FakeResident(const std::filesystem::path& socket, FakeResidentHandler handler)
    : FakeResident(socket, std::move(handler), std::nullopt) {}

FakeResident::FakeResident(const std::filesystem::path& socket, FakeResidentHandler handler,
                           std::optional<FakeReply> hello)
    : state_(std::make_shared<State>()) {
    state_->socket = socket;
    state_->handler = std::move(handler);
    state_->hello = std::move(hello);
    // bind fails when the file already exists, so a leftover socket is removed first.
    std::filesystem::remove(socket);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket.string();
    // sun_path must also hold the terminating NUL, hence >= rather than >.
    if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    state_->listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(state_->listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(state_->listener, 16) != 0 || ::pipe2(state_->wake_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("fake resident: ") + std::strerror(errno));
    }
    state_->bound = util::file_stamp(socket);
    // The thread holds its own shared_ptr, which keeps State alive while it serves.
    state_->thread = std::thread([state = state_] { state->serve(); });
}

FakeResident::~FakeResident() { stop(); }

void FakeResident::stop() {
    // A second call, like the destructor's after an explicit stop, returns here.
    if (state_->stopped) return;
    state_->stopped = true;
    state_->tell(State::quit);
    // Joining first means no descriptor is closed while the serving thread may still poll it.
    state_->thread.join();
    ::close(state_->listener);
    ::close(state_->wake_pipe[0]);
    ::close(state_->wake_pipe[1]);
    // Only its own file: a resident started since may listen there now.
    if (util::file_stamp(state_->socket) == state_->bound) std::filesystem::remove(state_->socket);
}

std::vector<FakeLocalRequest> FakeResident::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::vector<std::string> FakeResident::lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
}

std::size_t FakeResident::streams() const {
    std::lock_guard lock(state_->mutex);
    return state_->streams;
}

void FakeResident::push(const std::string& line) {
    // After stop, pushed lines are dropped, since no thread is left to send them.
    if (state_->stopped) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->pushed.push_back(line);
    }
    state_->tell(State::flush);
}

void FakeResident::close_streams() {
    if (!state_->stopped) state_->tell(State::close_all);
}

}  // namespace testing_support
