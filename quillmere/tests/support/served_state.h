#pragma once
// The resident's connection server run inside the test process over a
// state the test holds: each client gets a connected socket pair whose far
// end is served by the real connection task, so a test can change the state
// (take a delivery in, say) while a client waits.

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "resident/state/state.h"
#include "util/json.h"

namespace testing_support {

// One client connection, read and written with plain blocking calls.
class StreamClient {
public:
    explicit StreamClient(int fd) : fd_(fd) {}
    ~StreamClient();
    StreamClient(StreamClient&& other) noexcept : fd_(other.fd_), buffer_(std::move(other.buffer_)) { other.fd_ = -1; }
    StreamClient(const StreamClient&) = delete;
    StreamClient& operator=(const StreamClient&) = delete;

    // Writes the text and a line feed.
    void send(const std::string& line);
    // The next line, parsed; none when nothing came within the time or the
    // server closed the connection.
    std::optional<util::Json> next(int timeout_ms = 3000);
    // Whether the server closed the connection within the time (lines still
    // arriving are skipped).
    bool closed(int timeout_ms = 3000);
    // Closes the client's end.
    void close();

private:
    // Reads what is there within the time; false at the end of the input.
    bool fill(int timeout_ms);
    int fd_;
    std::string buffer_;
    bool ended_ = false;
};

class ServedState {
public:
    explicit ServedState(std::shared_ptr<resident::ResidentState> state, int threads = 2);
    ~ServedState();
    ServedState(const ServedState&) = delete;
    ServedState& operator=(const ServedState&) = delete;

    // A new connection served by the resident's connection task.
    StreamClient connect();

private:
    std::shared_ptr<resident::ResidentState> state_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

}  // namespace testing_support
