/*
 * Runs the resident's connection task inside the test over one end of a Unix socket pair and gives
 * the test the other end as a StreamClient. ServedState owns an io_context run by its threads and
 * kept from returning by a work guard, so connections can be started at any time; destroying it
 * stops the context and joins the threads. StreamClient buffers what it reads and splits it into
 * JSON lines.
 */
#include "support/served_state.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "local/wire.h"
#include "resident/local/server.h"
#include "util/tasks.h"

namespace testing_support {

StreamClient::~StreamClient() { close(); }

void StreamClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void StreamClient::send(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("the test could not write to the resident");
        done += static_cast<std::size_t>(n);
    }
}

// A poll timeout or error still returns true; only a read of 0 bytes or an error marks the end,
// after which next and closed stop reading.
bool StreamClient::fill(int timeout_ms) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, timeout_ms) <= 0) return true;
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) {
        ended_ = true;
        return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

// A line that is not JSON comes back as a default util::Json rather than none, so it still counts
// as a line.
std::optional<util::Json> StreamClient::next(int timeout_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
            std::string line = buffer_.substr(0, newline);
            buffer_.erase(0, newline + 1);
            return util::parse_json(line).value_or(util::Json());
        }
        if (ended_) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        fill(static_cast<int>(left.count()));
    }
}

// Lines already buffered or still arriving are thrown away while waiting for the end.
bool StreamClient::closed(int timeout_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!ended_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        buffer_.clear();
        fill(static_cast<int>(left.count()));
    }
    return true;
}

ServedState::ServedState(std::shared_ptr<resident::ResidentState> state, int threads)
    : state_(std::move(state)), work_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

ServedState::~ServedState() {
    // stop makes run return despite the work guard; connection tasks not yet finished are
    // abandoned.
    io_.stop();
    for (auto& thread : threads_) thread.join();
}

StreamClient ServedState::connect() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair failed");
    local::Socket server(io_, boost::asio::local::stream_protocol(), fds[1]);
    // Each connection runs detached on a strand of its own and uses the io_context, so the
    // ServedState must outlive it.
    boost::asio::co_spawn(util::new_strand(io_.get_executor()), resident::connection_task(state_, std::move(server)),
                          boost::asio::detached);
    return StreamClient(fds[0]);
}

}  // namespace testing_support
