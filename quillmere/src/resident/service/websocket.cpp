#include "resident/service/websocket.h"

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

#include "util/addresses.h"
#include "util/log.h"
#include "util/tls.h"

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

using PlainWs = ws::stream<beast::tcp_stream>;
using SecureWs = ws::stream<beast::ssl_stream<beast::tcp_stream>>;

// The client TLS settings, made once for every connection.
ssl::context& tls_context() {
    static ssl::context* context = [] {
        auto* made = new ssl::context(ssl::context::tls_client);
        if (auto set_up = util::set_up_client_tls(*made); !set_up)
            util::log_line("", fmt::format("websocket: {}", set_up.error()));
        return made;
    }();
    return *context;
}

beast::error_code open_cloexec(tcp::socket& socket, const tcp& protocol) {
    beast::error_code ec;
    int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {errno, boost::system::system_category()};
    socket.assign(protocol, fd, ec);
    if (ec) ::close(fd);
    return ec;
}

template <class Ws>
void prepare(Ws& socket, std::string authorization) {
    ws::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = kCloseLimit;
    timeouts.idle_timeout = ws::stream_base::none();
    timeouts.keep_alive_pings = false;
    socket.set_option(timeouts);
    socket.set_option(ws::stream_base::decorator([authorization = std::move(authorization)](ws::request_type& request) {
        request.erase(http::field::user_agent);
        request.set(http::field::authorization, authorization);
    }));
}

WsOpenFailure failure_of(const beast::error_code& ec, const ws::response_type& response) {
    if (ec == beast::error::timeout || ec == net::error::operation_aborted) {
        return {WsOpenFailure::Kind::TimedOut, 0, "connecting timed out"};
    }
    if (ec == ws::error::upgrade_declined) return {WsOpenFailure::Kind::Refused, response.result_int(), ""};
    return {WsOpenFailure::Kind::Other, 0, ec.message()};
}

}  // namespace

struct WebSocket::Impl {
    std::variant<PlainWs, SecureWs> socket;
    beast::flat_buffer buffer;

    template <class... Args>
    explicit Impl(Args&&... args) : socket(std::forward<Args>(args)...) {}

    beast::tcp_stream& tcp_layer() {
        return std::visit([](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(s); }, socket);
    }
};

namespace {

template <class Ws>
Task<beast::error_code> handshake(Ws& socket, const util::ParsedUrl& url, std::string host_field,
                                  ws::response_type& response) {
    beast::error_code ec;
    if constexpr (std::is_same_v<Ws, SecureWs>) {
        if (!util::check_peer_name(socket.next_layer().native_handle(), url.host, url.host_is_ip)) co_return net::error::invalid_argument;
        co_await socket.next_layer().async_handshake(ssl::stream_base::client,
                                                     net::redirect_error(net::use_awaitable, ec));
        if (ec) co_return ec;
    }
    co_await socket.async_handshake(response, host_field, url.resource, net::redirect_error(net::use_awaitable, ec));
    co_return ec;
}

template <class Ws>
Task<WsFrame> read_from(Ws& socket, beast::flat_buffer& buffer) {
    buffer.clear();
    beast::error_code ec;
    co_await socket.async_read(buffer, net::redirect_error(net::use_awaitable, ec));
    WsFrame frame;
    if (ec == ws::error::closed) {
        const ws::close_reason& reason = socket.reason();
        frame.kind = WsFrame::Kind::Close;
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
    socket.text(true);
    co_await socket.async_write(net::buffer(text), net::redirect_error(net::use_awaitable, ec));
    co_return !ec;
}

template <class Ws>
Task<void> close_on(Ws& socket) {
    beast::error_code ec;
    co_await socket.async_close(ws::close_reason(), net::redirect_error(net::use_awaitable, ec));
}

}  // namespace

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
    auto parsed = util::parse_url(url);
    if (!parsed || (parsed->scheme != "ws" && parsed->scheme != "wss")) {
        co_return Failure(WsOpenFailure{WsOpenFailure::Kind::BadAddress, 0, fmt::format("unusable address {}", url)});
    }
    const bool secure = parsed->scheme == "wss";
    const std::uint16_t port = parsed->port.value_or(static_cast<std::uint16_t>(util::default_port(parsed->scheme)));
    std::string host_field = parsed->host;
    if (parsed->port) host_field += fmt::format(":{}", *parsed->port);

    auto executor = co_await net::this_coro::executor;
    auto impl = secure ? std::make_unique<Impl>(std::in_place_type<SecureWs>, executor, tls_context())
                       : std::make_unique<Impl>(std::in_place_type<PlainWs>, executor);
    const auto deadline = Clock::now() + limit;
    auto& tcp_stream = impl->tcp_layer();

    beast::error_code ec;
    tcp::resolver resolver(executor);
    std::string host = parsed->host_is_ip && parsed->host.starts_with('[')
                           ? parsed->host.substr(1, parsed->host.size() - 2)
                           : parsed->host;
    auto endpoints = co_await resolver.async_resolve(host, std::to_string(port), net::redirect_error(net::use_awaitable, ec));
    ws::response_type response;
    if (!ec && Clock::now() >= deadline) ec = beast::error::timeout;
    if (!ec) {
        ec = net::error::host_not_found;
        tcp_stream.expires_at(deadline);
        for (const auto& entry : endpoints) {
            ec = open_cloexec(tcp_stream.socket(), entry.endpoint().protocol());
            if (ec) break;
            co_await tcp_stream.async_connect(entry.endpoint(), net::redirect_error(net::use_awaitable, ec));
            if (!ec || ec == beast::error::timeout) break;
            beast::error_code ignored;
            tcp_stream.socket().close(ignored);
        }
    }
    if (!ec) {
        tcp_stream.socket().set_option(tcp::no_delay(true), ec);
        if (auto* plain = std::get_if<PlainWs>(&impl->socket)) {
            prepare(*plain, authorization);
            ec = co_await handshake(*plain, *parsed, host_field, response);
        } else {
            auto& tls = std::get<SecureWs>(impl->socket);
            prepare(tls, authorization);
            ec = co_await handshake(tls, *parsed, host_field, response);
        }
    }
    if (ec) co_return Failure(failure_of(ec, response));
    tcp_stream.expires_never();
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
    impl_->tcp_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
    impl_->tcp_layer().socket().close(ignored);
}

}  // namespace resident
