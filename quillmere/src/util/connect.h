#pragma once
// The one road from this process to a server over TCP, taken by the HTTP
// client and the WebSocket alike: the name looked up within the caller's
// deadline, a close-on-exec socket, the connection, and over TLS the
// handshake with the server's name checked against its certificate.
// Only the files that speak HTTP include this (it brings in Beast).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "util/result.h"

namespace util {

// Where a connection goes, read from its address.
struct Peer {
    bool tls = false;
    std::string host;  // lower-case name or IP address, without brackets
    bool host_is_ip = false;
    std::uint16_t port = 0;
    std::string host_field;  // the Host header: the host, with ":port" when it is not the scheme's own
    std::string resource;    // path and query
};

// The peer of an absolute address whose scheme is `plain` or `secure` (TLS):
// "http" and "https", or "ws" and "wss". None for another scheme, no host or port 0.
std::optional<Peer> peer_of(std::string_view url, std::string_view plain, std::string_view secure);

struct ConnectFailure {
    bool timed_out = false;  // the deadline came first
    std::string detail;      // the error's own text: "Connection refused"
    std::string sentence;    // "Could not connect to host:443: Connection refused."
};

// Set on the socket once it is connected, after TCP_NODELAY.
using SocketOptions = std::function<void(boost::asio::ip::tcp::socket&)>;

struct ConnectPlan {
    std::optional<std::chrono::steady_clock::time_point> deadline;  // none: no limit
    SocketOptions socket_options;
};

using SecureStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// The TLS settings every client connection uses (TLS 1.2 at least, the peer
// verified against the compiled-in roots), made on first use. When they
// cannot be made, every connection over TLS fails with this sentence.
Result<boost::asio::ssl::context*> client_tls();

// Connects `stream` to the peer, then, when `secure` is given (the TLS
// stream over `stream`), makes the TLS handshake. The stream's timer is left set to the
// deadline, so that what the caller does next on it stays within it.
boost::asio::awaitable<std::expected<void, ConnectFailure>> connect(const Peer& peer, boost::beast::tcp_stream& stream,
                                                                    SecureStream* secure, const ConnectPlan& plan);

}  // namespace util
