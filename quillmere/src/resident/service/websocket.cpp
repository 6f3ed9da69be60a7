/*
 * Wraps a Boost.Beast WebSocket over plain TCP or TLS behind one WebSocket type whose open, read,
 * write_text, close and drop choose the variant at run time. open parses a ws or wss address and
 * connects within the caller's deadline, with TCP keep-alive options set on the socket. It then
 * sends the upgrade with the Authorization header and no User-Agent, and lifts the read time limit
 * so an idle stream stays open. Reads map Beast's outcomes onto WsFrame kinds (text, close with a
 * code, clean end, broken), and failed opens map onto WsOpenFailure kinds.
 */
#include "resident/service/websocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <optional>
#include <variant>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "util/connect.h"

namespace resident {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// How long a close waits for the server's own close frame.
constexpr auto kCloseLimit = std::chrono::seconds(5);

// A service that vanished without a word (no FIN, no RST) is noticed by TCP
// itself within about two minutes: probes after a minute without a byte from
// it, then every 15 s. The give-up time bounds the probes too, and also the
// retransmission of an unacknowledged write (our pings every 30 s), which
// otherwise keeps the connection some 15 minutes and holds the probes back.
constexpr int kKeepAliveIdleS = 60;
constexpr int kKeepAliveIntervalS = 15;
constexpr int kKeepAliveProbes = 4;

#ifdef __APPLE__
// macOS names the idle-time option TCP_KEEPALIVE; elsewhere it is TCP_KEEPIDLE.
constexpr int kKeepAliveIdleOption = TCP_KEEPALIVE;
#else
constexpr int kKeepAliveIdleOption = TCP_KEEPIDLE;
#endif

// Best effort: a socket that refuses an option still serves, as before.
void set_tcp_option(tcp::socket& socket, int level, int name, int value) {
    ::setsockopt(socket.native_handle(), level, name, &value, sizeof value);
}

void notice_a_vanished_peer(tcp::socket& socket) {
    set_tcp_option(socket, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_tcp_option(socket, IPPROTO_TCP, kKeepAliveIdleOption, kKeepAliveIdleS);
    set_tcp_option(socket, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveIntervalS);
    set_tcp_option(socket, IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes);
#ifdef TCP_USER_TIMEOUT
    // (60 + 15 × 4) × 1000 = 120000 ms, the two minutes after which failed probes or
    // unacknowledged data end the connection.
    constexpr int give_up_ms = (kKeepAliveIdleS + kKeepAliveIntervalS * kKeepAliveProbes) * 1000;
    set_tcp_option(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, give_up_ms);
#endif
}

using PlainWs = ws::stream<beast::tcp_stream>;
using SecureWs = ws::stream<util::SecureStream>;

// The opening, upgrade included, is bounded by the TCP stream's timer (set
// to the caller's deadline); the WebSocket's own limits would cut it short.
template <class Ws>
void prepare(Ws& socket, std::string authorization) {
    // No handshake or idle limit from the WebSocket layer and no pings of its own; the TCP
    // stream's timer bounds the opening instead.
    socket.set_option(ws::stream_base::timeout{ws::stream_base::none(), ws::stream_base::none(), false});
    socket.set_option(ws::stream_base::decorator([authorization = std::move(authorization)](ws::request_type& request) {
        // Drops Beast's default User-Agent and adds the Authorization value to the upgrade
        // request.
        request.erase(http::field::user_agent);
        request.set(http::field::authorization, authorization);
    }));
}

// Once open: no time limit on reading, and a close waits kCloseLimit at most.
template <class Ws>
void serve_untimed(Ws& socket, beast::tcp_stream& tcp_stream) {
    // Clears the deadline the connect step set on the TCP stream, so later reads are not cut off
    // by it.
    tcp_stream.expires_never();
    // Beast applies the first timeout to the closing handshake as well, so a close waits at most
    // kCloseLimit while idle reads stay unbounded.
    socket.set_option(ws::stream_base::timeout{kCloseLimit, ws::stream_base::none(), false});
}

WsOpenFailure timed_out() { return {WsOpenFailure::Kind::TimedOut, 0, "connecting timed out"}; }

WsOpenFailure failure_of(const beast::error_code& ec, const ws::response_type& response) {
    // Both the timer's timeout and an aborted operation are reported as a timeout.
    if (ec == beast::error::timeout || ec == net::error::operation_aborted) return timed_out();
    // A declined upgrade keeps the HTTP status the server answered, so a 401 gives Refused with
    // 401.
    if (ec == ws::error::upgrade_declined) return {WsOpenFailure::Kind::Refused, response.result_int(), ""};
    return {WsOpenFailure::Kind::Other, 0, ec.message()};
}

}  // namespace

// Holds the one socket variant and the read buffer that every read reuses.
struct WebSocket::Impl {
    std::variant<PlainWs, SecureWs> socket;
    beast::flat_buffer buffer;

    template <class... Args>
    explicit Impl(Args&&... args) : socket(std::forward<Args>(args)...) {}

    // Both variants have a beast::tcp_stream as their lowest layer, so timers and shutdown work
    // the same way for both.
    beast::tcp_stream& tcp_layer() {
        return std::visit([](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(s); }, socket);
    }
};

namespace {

template <class Ws>
Task<beast::error_code> upgrade(Ws& socket, const util::Peer& peer, ws::response_type& response) {
    beast::error_code ec;
    co_await socket.async_handshake(response, peer.host_field, peer.resource, net::redirect_error(net::use_awaitable, ec));
    co_return ec;
}

template <class Ws>
Task<WsFrame> read_from(Ws& socket, beast::flat_buffer& buffer) {
    // Cleared before each read, so the frame holds this message only.
    buffer.clear();
    beast::error_code ec;
    co_await socket.async_read(buffer, net::redirect_error(net::use_awaitable, ec));
    WsFrame frame;
    if (ec == ws::error::closed) {
        const ws::close_reason& reason = socket.reason();
        frame.kind = WsFrame::Kind::Close;
        // A close frame without a status reports 1005, the WebSocket code for "no status
        // received".
        frame.code = reason.code == ws::close_code::none ? 1005 : static_cast<std::uint16_t>(reason.code);
        frame.reason = std::string(reason.reason.data(), reason.reason.size());
    } else if (ec == net::error::eof || ec == http::error::end_of_stream || ec == ssl::error::stream_truncated) {
        frame.kind = WsFrame::Kind::Ended;
    } else if (ec) {
        frame.kind = WsFrame::Kind::Broken;
        frame.text = ec.message();
    } else if (socket.got_text()) {
        frame.kind = WsFrame::Kind::Text;
        frame.text = beast::buffers_to_string(buffer.data());
    }
    co_return frame;
}

template <class Ws>
Task<bool> write_to(Ws& socket, std::string text) {
    beast::error_code ec;
    // Every message goes out as a text frame.
    socket.text(true);
    co_await socket.async_write(net::buffer(text), net::redirect_error(net::use_awaitable, ec));
    co_return !ec;
}

template <class Ws>
Task<void> close_on(Ws& socket) {
    beast::error_code ec;
    // Close errors are dropped; the caller gets no result either way.
    co_await socket.async_close(ws::close_reason(), net::redirect_error(net::use_awaitable, ec));
}

}  // namespace

// Rejects control bytes other than tab, and DEL; bytes from 128 up pass, so "a\tb" is accepted and
// "a\nb" is not.
bool is_header_value(std::string_view value) {
    for (unsigned char c : value) {
        if ((c < 32 && c != '\t') || c == 127) return false;
    }
    return true;
}

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;

Task<std::expected<std::shared_ptr<WebSocket>, WsOpenFailure>> WebSocket::open(std::string url, std::string authorization,
                                                                               std::chrono::milliseconds limit) {
    using Failure = std::unexpected<WsOpenFailure>;
    // The deadline is fixed before the address is parsed and TLS is set up, so connecting and
    // upgrading share this one budget.
    const auto deadline = Clock::now() + limit;
    auto peer = util::peer_of(url, "ws", "wss");
    if (!peer) {
        co_return Failure(WsOpenFailure{WsOpenFailure::Kind::BadAddress, 0, fmt::format("unusable address {}", url)});
    }
    auto executor = co_await net::this_coro::executor;
    std::unique_ptr<Impl> impl;
    if (peer->tls) {
        auto tls = util::client_tls();
        // A TLS context that cannot be built fails as Other with its message, before any
        // connection is made.
        if (!tls) co_return Failure(WsOpenFailure{WsOpenFailure::Kind::Other, 0, tls.error()});
        impl = std::make_unique<Impl>(std::in_place_type<SecureWs>, executor, **tls);
    } else {
        impl = std::make_unique<Impl>(std::in_place_type<PlainWs>, executor);
    }

    util::ConnectPlan plan;
    plan.deadline = deadline;
    plan.socket_options = notice_a_vanished_peer;
    auto* secure = std::get_if<SecureWs>(&impl->socket);
    // The TLS stream is passed only for wss; for ws the argument is null.
    auto connected = co_await util::connect(*peer, impl->tcp_layer(), secure ? &secure->next_layer() : nullptr, plan);
    if (!connected) {
        if (connected.error().timed_out) co_return Failure(timed_out());
        co_return Failure(WsOpenFailure{WsOpenFailure::Kind::Other, 0, connected.error().detail});
    }

    beast::error_code ec;
    ws::response_type response;
    if (auto* plain = std::get_if<PlainWs>(&impl->socket)) {
        prepare(*plain, std::move(authorization));
        // prepare moves the authorization away, and only one of the two branches runs.
        ec = co_await upgrade(*plain, *peer, response);
        if (!ec) serve_untimed(*plain, impl->tcp_layer());
    } else {
        prepare(*secure, std::move(authorization));
        ec = co_await upgrade(*secure, *peer, response);
        if (!ec) serve_untimed(*secure, impl->tcp_layer());
    }
    if (ec) co_return Failure(failure_of(ec, response));
    co_return std::shared_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

Task<WsFrame> WebSocket::read() {
    WsFrame frame;
    if (auto* plain = std::get_if<PlainWs>(&impl_->socket)) frame = co_await read_from(*plain, impl_->buffer);
    else frame = co_await read_from(std::get<SecureWs>(impl_->socket), impl_->buffer);
    co_return frame;
}

Task<bool> WebSocket::write_text(std::string text) {
    bool written = false;
    if (auto* plain = std::get_if<PlainWs>(&impl_->socket)) written = co_await write_to(*plain, std::move(text));
    else written = co_await write_to(std::get<SecureWs>(impl_->socket), std::move(text));
    co_return written;
}

Task<void> WebSocket::close() {
    if (auto* plain = std::get_if<PlainWs>(&impl_->socket)) co_await close_on(*plain);
    else co_await close_on(std::get<SecureWs>(impl_->socket));
}

void WebSocket::drop() {
    beast::error_code ignored;
    // Shuts down and closes the TCP socket at once, sending no close frame and ignoring errors;
    // unlike close, it waits for nothing.
    impl_->tcp_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
    impl_->tcp_layer().socket().close(ignored);
}

}  // namespace resident
