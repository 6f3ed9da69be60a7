#include "local/wire.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "util/cloexec_socket.h"
#include "util/deadline.h"
#include "util/env.h"
#include "util/tasks.h"
#include "util/text.h"

namespace asio = boost::asio;
using util::Json;

namespace local {

namespace {

constexpr std::size_t read_chunk = 8192;

std::optional<std::string> finish_line(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!util::is_valid_utf8(line)) return std::nullopt;
    return line;
}

}  // namespace

BufferedLine take_buffered_line(LineBuffer& buffer) {
    const auto newline = buffer.pending.find('\n', buffer.scanned);
    if (std::min(newline, buffer.pending.size()) > buffer.line_limit) {
        buffer.too_long = true;
        buffer.ended = true;
        buffer.pending.clear();
        return {true, std::nullopt};
    }
    if (newline != std::string::npos) {
        std::string line;
        if (newline + 1 == buffer.pending.size()) {
            // The line is all the buffer holds (a large reply, most often):
            // moved rather than copied.
            line = std::move(buffer.pending);
            line.pop_back();
            buffer.pending.clear();
        } else {
            line = buffer.pending.substr(0, newline);
            buffer.pending.erase(0, newline + 1);
        }
        buffer.scanned = 0;
        return {true, finish_line(std::move(line))};
    }
    if (buffer.ended) {
        if (buffer.pending.empty()) return {true, std::nullopt};
        std::string last = std::move(buffer.pending);
        buffer.pending.clear();
        buffer.scanned = 0;
        return {true, finish_line(std::move(last))};
    }
    buffer.scanned = buffer.pending.size();
    return {};
}

void end_input(LineBuffer& buffer, bool clean) {
    buffer.ended = true;
    if (!clean) buffer.pending.clear();
}

asio::awaitable<std::optional<std::string>> read_line(LineStream& stream) {
    for (;;) {
        BufferedLine next = take_buffered_line(stream);
        if (next.ready) co_return std::move(next.line);
        const std::size_t had = stream.pending.size();
        stream.pending.resize(had + read_chunk);
        auto [ec, n] = co_await stream.socket.async_read_some(
            asio::buffer(stream.pending.data() + had, read_chunk), asio::as_tuple(asio::use_awaitable));
        stream.pending.resize(had + n);
        // A cancelled read (a stream racing the client's next line against
        // something else) leaves the stream as it was, to be read again.
        if (ec == asio::error::operation_aborted) co_return std::nullopt;
        if (ec) end_input(stream, ec == asio::error::eof);
    }
}

asio::awaitable<bool> write_all(Socket& socket, std::string text) {
    // Most lines fit the socket's buffer at once. Sent here, the coroutine
    // goes on on this thread; an asynchronous write that completes at once
    // would resume it through the scheduler's queue, often on another thread.
    std::size_t sent = 0;
    const ssize_t n = ::send(socket.native_handle(), text.data(), text.size(), send_flags);
    if (n > 0) sent = static_cast<std::size_t>(n);
    else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return false;
    if (sent == text.size()) co_return true;
    auto [ec, written] = co_await asio::async_write(socket, asio::buffer(text.data() + sent, text.size() - sent),
                                                    asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

Json build_request(std::string_view op, Json args, std::uint64_t id) {
    Json request = args.is_object() ? std::move(args) : Json::object();
    util::set_key(request, "v", protocol_version);
    util::set_key(request, "id", id);
    util::set_key(request, "op", std::string(op));
    return request;
}

asio::awaitable<util::Result<std::uint64_t>> send(LocalConn& conn, std::string_view op, Json args) {
    const std::uint64_t id = conn.next_id;
    std::string line = util::dump(build_request(op, std::move(args), id));
    // The resident would close the connection on it.
    if (line.size() > request_line_limit) co_return util::fail(std::string(request_too_long));
    ++conn.next_id;
    line += '\n';
    const bool written = co_await write_all(conn.stream.socket, std::move(line));
    if (!written) co_return util::fail(std::string(went_away));
    co_return id;
}

asio::awaitable<util::Result<Json>> read_reply(LocalConn& conn) {
    auto line = co_await read_line(conn.stream);
    if (!line) co_return util::fail(std::string(went_away));
    auto value = util::parse_json(*line);
    if (!value) co_return util::fail(std::string(unreadable));
    co_return std::move(*value);
}

std::optional<std::chrono::milliseconds> reply_limit(std::string_view op) {
    if (op == "wait" || op == "listen" || op == "watch") return std::nullopt;
    const std::int64_t given = util::env_ms("QUILLMERE_REPLY_LIMIT_MS", -1);
    if (given >= 0) return std::chrono::milliseconds(given);
    if (op == "hello") return std::chrono::seconds(5);
    if (op == "api") return std::chrono::seconds(700);
    return std::chrono::seconds(60);
}

namespace {

asio::awaitable<util::Result<Json>> exchange(LocalConn& conn, std::string op, Json args) {
    auto id = co_await send(conn, op, std::move(args));
    if (!id) co_return util::fail(id.error());
    for (;;) {
        auto reply = co_await read_reply(conn);
        if (!reply) co_return reply;
        if (reply->is_object() && util::as_u64(util::field(*reply, "id")) == *id) co_return reply;
    }
}

// What the deadline's timer shares with the exchange; its handler may run
// after the exchange has ended and the connection is gone.
struct SocketDeadline {
    Socket* socket;
    bool settled = false;  // the exchange has ended
    bool expired = false;
};

// The exchange with the socket's waits ended when the time is up. The timer's
// handler and the exchange take turns on the caller's strand, so the handler
// may touch the socket: cheaper than racing a second task against the timer.
asio::awaitable<util::Result<Json>> exchange_on_strand(LocalConn& conn, asio::awaitable<util::Result<Json>> exchanging,
                                                       std::chrono::steady_clock::time_point until) {
    const auto executor = co_await asio::this_coro::executor;
    auto deadline = std::make_shared<SocketDeadline>(&conn.stream.socket);
    asio::steady_timer timer(executor, until);
    timer.async_wait([deadline](boost::system::error_code ec) {
        if (ec || deadline->settled) return;
        deadline->expired = true;
        // The cancel ends a wait in progress; the shutdown ends any read the
        // exchange starts after it (its last read may have completed just now).
        boost::system::error_code ignored;
        deadline->socket->cancel(ignored);
        deadline->socket->shutdown(Socket::shutdown_receive, ignored);
    });
    auto reply = co_await std::move(exchanging);
    deadline->settled = true;
    if (deadline->expired) co_return util::fail(std::string(no_answer));
    co_return reply;
}

}  // namespace

asio::awaitable<util::Result<Json>> call_raw(LocalConn& conn, std::string_view op, Json args) {
    const auto limit = reply_limit(op);
    auto exchanging = exchange(conn, std::string(op), std::move(args));
    if (!limit) co_return co_await std::move(exchanging);
    const auto until = std::chrono::steady_clock::now() + *limit;
    const auto executor = co_await asio::this_coro::executor;
    if (util::is_strand(executor)) {
        auto reply = co_await exchange_on_strand(conn, std::move(exchanging), until);
        co_return reply;
    }
    auto reply = co_await util::until_deadline(until, std::move(exchanging));
    if (!reply) co_return util::fail(std::string(no_answer));
    co_return std::move(*reply);
}

util::Result<Json> accepted(util::Result<Json> reply) {
    if (!reply) return reply;
    if (util::as_bool(util::field(*reply, "ok")) == true) return reply;
    if (auto message = util::as_str(util::field(*reply, "message"))) return util::fail(*message);
    return util::fail(std::string(refused));
}

asio::awaitable<util::Result<Json>> call(LocalConn& conn, std::string_view op, Json args) {
    auto reply = co_await call_raw(conn, op, std::move(args));
    co_return accepted(std::move(reply));
}

util::Result<Socket> cloexec_socket(const asio::any_io_executor& executor) {
    Socket socket(executor);
    if (auto ec = util::open_cloexec(socket, asio::local::stream_protocol()); ec) return util::fail(ec.message());
    return socket;
}

}  // namespace local
