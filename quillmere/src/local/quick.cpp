#include "local/quick.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "local/client.h"
#include "util/env.h"

using util::Json;

namespace local {

namespace {

// Waits until the socket is ready for the events (or has failed, which the
// next call reports); false when the time ran out first.
bool wait_ready(int fd, short events, Deadline until) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd watched{fd, events, 0};
        const int n = ::poll(&watched, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return true;
    }
}

std::size_t bytes_waiting(int fd) {
    int count = 0;
    return ::ioctl(fd, FIONREAD, &count) == 0 && count > 0 ? static_cast<std::size_t>(count) : 0;
}

util::Result<void> send_all(int fd, std::string_view text, Deadline until) {
    while (!text.empty()) {
        const ssize_t n = ::send(fd, text.data(), text.size(), send_flags);
        if (n > 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_ready(fd, POLLOUT, until)) return util::fail(std::string(no_answer));
        } else if (n == 0 || errno != EINTR) {
            return util::fail(std::string(went_away));
        }
    }
    return {};
}

// The next line as read_line gives it; `no_answer` when the time ran out.
util::Result<std::optional<std::string>> next_line(QuickConn& conn, Deadline until) {
    for (;;) {
        BufferedLine next = take_buffered_line(conn.buffer);
        if (next.ready) return std::move(next.line);
        // Once part of a line is in, room for all that waits on the socket:
        // a large reply read in small pieces would copy the buffer each time
        // it grows. A short reply comes whole in the first read, without
        // asking.
        std::string& pending = conn.buffer.pending;
        const std::size_t had = pending.size();
        const std::size_t waiting = had == 0 ? 0 : bytes_waiting(conn.fd.get());
        pending.resize(had + std::max(waiting, std::size_t{8192}));
        const ssize_t n = ::recv(conn.fd.get(), pending.data() + had, pending.size() - had, MSG_DONTWAIT);
        const int error = errno;
        pending.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        if (n == 0) {
            end_input(conn.buffer, true);
        } else if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
            if (!wait_ready(conn.fd.get(), POLLIN, until)) return util::fail(std::string(no_answer));
        } else if (n < 0 && error != EINTR) {
            end_input(conn.buffer, false);
        }
    }
}

}  // namespace

util::Result<Json> quick_call_raw(QuickConn& conn, std::string_view op, Json args, Deadline until,
                                  Json::parser_callback_t keep) {
    if (const auto limit = reply_limit(op)) until = std::min(until, std::chrono::steady_clock::now() + *limit);
    const std::uint64_t id = conn.next_id++;
    std::string request = util::dump(build_request(op, std::move(args), id));
    request += '\n';
    if (auto sent = send_all(conn.fd.get(), request, until); !sent) return util::fail(sent.error());
    for (;;) {
        auto line = next_line(conn, until);
        if (!line) return util::fail(line.error());
        if (!*line) return util::fail(std::string(went_away));
        auto reply = util::parse_json(**line, keep);
        if (!reply) return util::fail(std::string(unreadable));
        if (reply->is_object() && util::as_u64(util::field(*reply, "id")) == id) return std::move(*reply);
    }
}

util::Result<Json> quick_call(QuickConn& conn, std::string_view op, Json args, Deadline until,
                              Json::parser_callback_t keep) {
    return accepted(quick_call_raw(conn, op, std::move(args), until, std::move(keep)));
}

QuickStart quick_connect(Deadline until) {
    QuickStart start;
    auto socket = connect_socket(util::socket_path());
    if (!socket) return start;
    start.listened = true;
    QuickConn conn(std::move(*socket));
    auto hello = quick_call(conn, "hello", hello_args(), until);
    // As connect_or_start: a resident that never answers still holds the data
    // folder; any other failure, or a resident that is not current, is left
    // to connect_or_start.
    if (!hello && hello.error() == no_answer) start.error = hello.error();
    else if (hello && resident_current(*hello)) start.conn.emplace(std::move(conn));
    return start;
}

}  // namespace local
