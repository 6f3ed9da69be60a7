/*
 * connect first runs the name lookup on a strand of its own against the deadline, then tries each
 * returned address with a close-on-exec socket under the stream's timer, and for TLS sets the name
 * to send and check before the handshake. Every step's error becomes a ConnectFailure whose
 * sentence names the peer's host_field. client_tls builds one TLS context on first use and keeps
 * its setup outcome for every later call.
 */
#include "util/connect.h"

#include <memory>

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <fmt/core.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "util/addresses.h"
#include "util/cloexec_socket.h"
#include "util/root_certs.h"
#include "util/run_on.h"

namespace util {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using Failure = std::unexpected<ConnectFailure>;

namespace {

// Every setting is applied even when an earlier one fails; the first
// failure is the answer.
Result<void> set_up_client_tls(ssl::context& context) {
    // Starts as success; the condition on the second check means a later failure replaces it only
    // while no earlier one is held.
    Result<void> outcome;
    if (SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION) != 1)
        outcome = fail("Could not set up secure connections: TLS 1.2 cannot be required.");
    context.set_verify_mode(ssl::verify_peer);
    beast::error_code ec;
    auto pem = root_certificates_pem();
    context.add_certificate_authority(net::buffer(pem.data(), pem.size()), ec);
    if (ec && outcome)
        outcome = fail(fmt::format("Could not set up secure connections: the root certificates did not load ({}).",
                                   ec.message()));
    return outcome;
}

// Binds the connection to the server it means to reach: the name sent and
// checked (no partial wildcards), or the address checked when the host is
// an IP address.
bool check_peer_name(SSL* ssl, const Peer& peer) {
    // An IP host gets only the address check and no name is sent; a name host needs both the sent
    // name and the checked name, and && skips the second when the first fails.
    const bool ok = peer.host_is_ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), peer.host.c_str()) == 1
                                    : SSL_set_tlsext_host_name(ssl, peer.host.c_str()) == 1 &&
                                          SSL_set1_host(ssl, peer.host.c_str()) == 1;
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return ok;
}

ConnectFailure failure(std::string_view what, const Peer& peer, const beast::error_code& ec) {
    // True both for the stream's own expiry and for the system's connect timeout.
    const bool timed_out = ec == beast::error::timeout || ec == net::error::timed_out;
    return {timed_out, ec.message(), fmt::format("{} {}: {}.", what, peer.host_field, ec.message())};
}

ConnectFailure timed_out(const Peer& peer) {
    // Beast's timeout code makes timed_out true, so callers can tell a deadline from a refusal.
    return failure("Could not connect to", peer, beast::error::timeout);
}

// A name lookup runs on a helper thread and cannot be cut short, so its
// answer is awaited only until the deadline; a later one is dropped. The
// timer and the answer share a strand of their own.
struct Lookup {
    net::steady_timer wake;
    tcp::resolver resolver;
    beast::error_code ec;
    tcp::resolver::results_type endpoints;
    // Set only by the answer's handler, so after the wait it tells whether the answer came before
    // the deadline.
    bool done = false;
    explicit Lookup(const net::any_io_executor& strand) : wake(strand), resolver(strand) {}
};

net::awaitable<void> await_lookup(std::shared_ptr<Lookup> lookup, std::string host, std::uint16_t port,
                                  Clock::time_point deadline) {
    // The wait ends either at the deadline or when the answer's handler cancels the timer; its
    // error is ignored because done tells the two apart.
    lookup->wake.expires_at(deadline);
    lookup->resolver.async_resolve(host, std::to_string(port),
                                   [lookup](beast::error_code ec, tcp::resolver::results_type endpoints) {
                                       lookup->ec = ec;
                                       lookup->endpoints = std::move(endpoints);
                                       lookup->done = true;
                                       lookup->wake.cancel();
                                   });
    beast::error_code ignored;
    co_await lookup->wake.async_wait(net::redirect_error(net::use_awaitable, ignored));
}

net::awaitable<std::expected<tcp::resolver::results_type, ConnectFailure>> look_up(const Peer& peer,
                                                                                   const ConnectPlan& plan) {
    auto strand = net::make_strand(co_await net::this_coro::executor);
    auto lookup = std::make_shared<Lookup>(strand);
    // Without a deadline the timer is set to the farthest time point, so only the answer ends the
    // wait.
    auto waiting = await_lookup(lookup, peer.host, peer.port, plan.deadline.value_or(Clock::time_point::max()));
    co_await run_on(strand, std::move(waiting));
    // The lookup goes on in the background; its late answer is written into the shared Lookup and
    // never read.
    if (!lookup->done) co_return Failure(timed_out(peer));
    if (lookup->ec) co_return Failure(failure("Could not find the address of", peer, lookup->ec));
    co_return std::move(lookup->endpoints);
}

net::awaitable<beast::error_code> connect_any(beast::tcp_stream& stream, const tcp::resolver::results_type& endpoints) {
    // Starts as host_not_found, so an empty address list yields that error.
    beast::error_code ec = net::error::host_not_found;
    for (const auto& entry : endpoints) {
        ec = open_cloexec(stream.socket(), entry.endpoint().protocol());
        // A socket that cannot be opened ends the loop; opening a new one closes the one the last
        // attempt left.
        if (ec) break;
        co_await stream.async_connect(entry.endpoint(), net::redirect_error(net::use_awaitable, ec));
        // Success, or the deadline having expired, stops the loop; any other error moves on to the
        // next address, and the last error is returned.
        if (!ec || ec == beast::error::timeout) break;
    }
    co_return ec;
}

}  // namespace

std::optional<Peer> peer_of(std::string_view url, std::string_view plain, std::string_view secure) {
    auto parsed = parse_url(url);
    // Comparing the optional with 0 is true only when a port is named and it is zero.
    if (!parsed || (parsed->scheme != plain && parsed->scheme != secure) || parsed->port == 0) return std::nullopt;
    Peer peer;
    peer.tls = parsed->scheme == secure;
    const int scheme_port = default_port(parsed->scheme);
    peer.port = parsed->port.value_or(static_cast<std::uint16_t>(scheme_port));
    peer.host_is_ip = parsed->host_is_ip;
    peer.host_field = parsed->host;
    if (peer.port != scheme_port) peer.host_field += fmt::format(":{}", peer.port);
    // The resolver and the certificate check take IPv6 addresses without brackets.
    peer.host = parsed->host.starts_with('[') ? parsed->host.substr(1, parsed->host.size() - 2) : parsed->host;
    peer.resource = std::move(parsed->resource);
    return peer;
}

Result<ssl::context*> client_tls() {
    // Made once on the first call under the language's rule for function-local statics; the
    // context is never freed, and a setup failure is returned again on every call.
    static const auto made = [] {
        auto* context = new ssl::context(ssl::context::tls_client);
        auto set_up = set_up_client_tls(*context);
        return std::make_pair(context, set_up);
    }();
    if (!made.second) return fail(made.second.error());
    return made.first;
}

net::awaitable<std::expected<void, ConnectFailure>> connect(const Peer& peer, beast::tcp_stream& stream,
                                                            SecureStream* secure, const ConnectPlan& plan) {
    auto endpoints = co_await look_up(peer, plan);
    if (!endpoints) co_return Failure(endpoints.error());
    // The lookup may have used up the whole deadline.
    if (plan.deadline && Clock::now() >= *plan.deadline) co_return Failure(timed_out(peer));

    // The stream's timer covers the connect and the handshake and stays set for the caller.
    if (plan.deadline) stream.expires_at(*plan.deadline);
    else stream.expires_never();
    beast::error_code ec = co_await connect_any(stream, *endpoints);
    if (ec) co_return Failure(failure("Could not connect to", peer, ec));
    // A failure to set TCP_NODELAY does not fail the connection; the handshake overwrites ec.
    stream.socket().set_option(tcp::no_delay(true), ec);
    if (plan.socket_options) plan.socket_options(stream.socket());

    if (!secure) co_return std::expected<void, ConnectFailure>{};
    // Must run before the handshake, which reads the sent name and the check settings.
    if (!check_peer_name(secure->native_handle(), peer)) {
        co_return Failure(ConnectFailure{false, "the server's name cannot be checked",
                                         fmt::format("Could not prepare a secure connection to {}.", peer.host_field)});
    }
    co_await secure->async_handshake(ssl::stream_base::client, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return Failure(failure("Could not make a secure connection to", peer, ec));
    co_return std::expected<void, ConnectFailure>{};
}

}  // namespace util
