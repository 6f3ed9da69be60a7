/*
 * Runs a small HTTP or HTTPS server on a kernel-chosen loopback port for tests, driven by
 * Boost.Asio coroutines on one thread of its own. The accept loop numbers each connection and
 * spawns a coroutine that reads requests in turn, logs each one, then either hands a WebSocket
 * upgrade to the test's hook or asks the newest matching route for a FakeResponse and writes it.
 * Routes, the request log and the hook sit behind one mutex shared with test threads, while the
 * list of open connections is only touched on the I/O thread, so close_connections posts its work
 * there and waits. Destruction stops the I/O context and joins the thread.
 */
#include "support/fake_service.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <array>
#include <condition_variable>
#include <future>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "support/fake_upgrade.h"
#include "util/platform.h"

namespace testing_support {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

// Bodies over 64 × 2^20 bytes make the read fail, which ends the connection without an answer.
constexpr std::uint64_t max_body_bytes = 64u << 20;

struct Route {
    std::string method;
    std::string path;
    bool prefix = false;
    FakeHandler handler;

    // A prefix route matches any path starting with its text, so "/v1/" also catches "/v1/x/y".
    bool matches(const FakeRequest& request) const {
        if (method != "*" && method != request.method) return false;
        return prefix ? request.path.starts_with(path) : request.path == path;
    }
};

// When TLS is on, the socket is moved into the TLS stream at construction and the plain member is
// left empty; tcp_socket picks the live one.
struct Connection {
    tcp::socket socket;                                // plain connections
    std::optional<ssl::stream<tcp::socket>> secure;    // TLS connections
    std::uint64_t number;

    Connection(tcp::socket s, std::uint64_t n, ssl::context* tls) : socket(std::move(s)), number(n) {
        if (tls) secure.emplace(std::move(socket), *tls);
    }
    tcp::socket& tcp_socket() { return secure ? secure->next_layer() : socket; }
    // Errors are ignored so closing an already closed or reset socket is not a failure.
    void close() {
        beast::error_code ignored;
        tcp_socket().shutdown(tcp::socket::shutdown_both, ignored);
        tcp_socket().close(ignored);
    }
};

// The tests' own root (made at build time), which the test builds trust.
struct TestRoot {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    // Opened with "re" so the descriptors close on exec. Missing or unreadable files throw, and a
    // test using a rooted TLS transport cannot start without them.
    TestRoot() {
        if (std::FILE* f = std::fopen(TEST_ROOT_DIR "/root.pem", "re")) {
            cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
            std::fclose(f);
        }
        if (std::FILE* f = std::fopen(TEST_ROOT_DIR "/root.key", "re")) {
            key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
            std::fclose(f);
        }
        if (!cert || !key) throw std::runtime_error("fake service: cannot read the test root in " TEST_ROOT_DIR);
    }
    ~TestRoot() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

// A server context with a fresh certificate for the name (a DNS name, or
// an IP address after "IP:"), issued by the root or, without one, by itself.
void use_certificate(ssl::context& context, const std::string& subject_alt_name, const TestRoot* root) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    bool ok = key && cert;
    if (ok) {
        // The version field counts from zero, so 2 marks an X.509 v3 certificate, which the
        // subject alternative name extension needs.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fake service"),
                                   -1, -1, 0);
        X509* issuer = root ? root->cert : cert;
        EVP_PKEY* signer = root ? root->key : key;
        X509_set_issuer_name(cert, X509_get_subject_name(issuer));
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        // The issuer is set in the context so the extension is built against the signing
        // certificate.
        X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
        X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, subject_alt_name.c_str());
        // Short-circuits at the first failing step, and the certificate is then never installed.
        ok = san && X509_add_ext(cert, san, -1) == 1 && X509_sign(cert, signer, EVP_sha256()) > 0 &&
             SSL_CTX_use_certificate(context.native_handle(), cert) == 1 &&
             SSL_CTX_use_PrivateKey(context.native_handle(), key) == 1;
        X509_EXTENSION_free(san);
    }
    // Freed on both paths after the context has taken them.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) throw std::runtime_error("fake service: cannot make a certificate");
}

// Splits the target at the first "?"; without one, substr with npos keeps the whole target as the
// path and the query stays empty. Headers keep their order and duplicates.
FakeRequest request_of(const http::request<http::string_body>& message) {
    FakeRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    auto question = request.target.find('?');
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) request.query = request.target.substr(question + 1);
    for (const auto& field : message) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = message.body();
    return request;
}

}  // namespace

struct FakeService::State {
    // Declared before the I/O context and its sockets, so that both outlive them.
    std::optional<ssl::context> tls;
    net::io_context io;
    // Keeps io.run from returning while there is nothing to do, so the thread lives until the
    // destructor stops the context.
    net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::thread thread;

    // Guards routes, log and upgrade, which test threads and the I/O thread both use.
    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    std::vector<Route> routes;
    std::vector<FakeRequest> log;
    std::shared_ptr<FakeUpgradeHook> upgrade;

    // Open connections; only touched on the I/O thread.
    std::list<std::weak_ptr<Connection>> open;
    std::uint64_t connections_made = 0;

    void record(const FakeRequest& request) {
        {
            std::lock_guard lock(mutex);
            log.push_back(request);
        }
        // Notified after the lock is released, so woken waiters do not block on the mutex straight
        // away.
        arrived.notify_all();
    }

    // Copies the handler out under the lock and calls it unlocked, so a handler may add routes or
    // read the log without deadlocking on the non-recursive mutex. Searching from the back makes
    // the newest matching route win.
    FakeResponse answer(const FakeRequest& request) {
        FakeHandler handler;
        {
            std::lock_guard lock(mutex);
            auto route = std::find_if(routes.rbegin(), routes.rend(),
                                      [&](const Route& r) { return r.matches(request); });
            if (route != routes.rend()) handler = route->handler;
        }
        if (!handler) return FakeResponse::text(404, "no route for " + request.method + " " + request.path);
        try {
            return handler(request);
        } catch (const std::exception& e) {
            return FakeResponse::text(500, std::string("handler failed: ") + e.what());
        }
    }
};

namespace {

// Reads and drops whatever comes until the peer closes or the service stops.
template <class Stream>
net::awaitable<void> hold_open(Stream& stream) {
    std::array<char, 512> sink{};
    beast::error_code ec;
    // Any error ends the loop, whether end of stream, reset, or cancellation when the context
    // stops.
    while (!ec) {
        co_await stream.async_read_some(net::buffer(sink), net::redirect_error(net::use_awaitable, ec));
    }
}

// Reads requests one after another and answers each; a WebSocket upgrade
// request on a plain connection goes to the upgrade hook when there is one.
template <class Stream>
net::awaitable<void> serve_requests(FakeService::State& state, Stream& stream, std::uint64_t number) {
    // One buffer across requests keeps bytes already read past one request for the next, such as a
    // pipelined request or data sent right after an upgrade.
    beast::flat_buffer buffer;
    for (;;) {
        beast::error_code ec;
        // A new parser for each request, since a parser holds one message.
        http::request_parser<http::string_body> parser;
        parser.body_limit(max_body_bytes);
        co_await http::async_read(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
        if (ec) co_return;
        const auto& message = parser.get();
        FakeRequest request = request_of(message);
        request.connection = number;
        // Logged before the upgrade check and the answer, so upgrade requests and requests whose
        // handler throws appear in the log too.
        state.record(request);
        std::shared_ptr<FakeUpgradeHook> upgrade;
        {
            std::lock_guard lock(state.mutex);
            upgrade = state.upgrade;
        }
        if (upgrade && beast::websocket::is_upgrade(message)) {
            // The hook receives the parsed request, the parser's message, the stream and the
            // leftover buffer, and owns the connection until it returns; the connection then
            // closes.
            co_await upgrade->take(std::move(request), parser.release(), FakeTransportStream(&stream), buffer);
            co_return;
        }
        FakeResponse answer = state.answer(request);

        // The delay runs on the I/O thread's timer, so other connections keep being served
        // meanwhile.
        if (answer.delay.count() > 0) {
            net::steady_timer timer(state.io, answer.delay);
            co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
        }
        // Raw bytes are written as they are, with no status line or headers added, and the
        // connection then closes unless no_answer asks to keep it open.
        if (answer.raw) {
            co_await net::async_write(stream, net::buffer(*answer.raw), net::redirect_error(net::use_awaitable, ec));
            if (answer.no_answer && !ec) co_await hold_open(stream);
            co_return;
        }
        if (answer.no_answer) {
            co_await hold_open(stream);
            co_return;
        }
        http::response<http::string_body> response;
        // 11 means HTTP/1.1.
        response.version(11);
        response.result(answer.status);
        for (const auto& [name, value] : answer.headers) response.insert(name, value);
        response.body() = std::move(answer.body);
        // Kept alive only when the client asked for it and the answer did not ask to close.
        response.keep_alive(message.keep_alive() && !answer.close);
        // Sets Content-Length from the body.
        response.prepare_payload();
        co_await http::async_write(stream, response, net::redirect_error(net::use_awaitable, ec));
        if (ec || !response.keep_alive()) co_return;
    }
}

net::awaitable<void> serve(FakeService::State& state, std::shared_ptr<Connection> connection) {
    // A failed handshake skips serving and goes straight to closing.
    if (connection->secure) {
        beast::error_code ec;
        co_await connection->secure->async_handshake(ssl::stream_base::server,
                                                     net::redirect_error(net::use_awaitable, ec));
        if (!ec) co_await serve_requests(state, *connection->secure, connection->number);
    } else {
        co_await serve_requests(state, connection->socket, connection->number);
    }
    // Reached however serving ends, so every connection's socket is closed when its coroutine
    // finishes.
    connection->close();
}

net::awaitable<void> accept_loop(FakeService::State& state) {
    for (;;) {
        beast::error_code ec;
        tcp::socket socket = co_await state.acceptor.async_accept(net::redirect_error(net::use_awaitable, ec));
        if (ec) {
            // Closing the acceptor ends the loop; any other error pauses 10 ms and retries.
            if (!state.acceptor.is_open()) co_return;
            // Out of descriptors, say: try again shortly rather than spin.
            net::steady_timer pause(state.io, std::chrono::milliseconds(10));
            co_await pause.async_wait(net::redirect_error(net::use_awaitable, ec));
            continue;
        }
        util::set_cloexec(socket.native_handle());
        // Numbers start at 1 because the counter is incremented before use.
        auto connection = std::make_shared<Connection>(std::move(socket), ++state.connections_made,
                                                       state.tls ? &*state.tls : nullptr);
        // Drops entries of finished connections before adding, so the list does not grow with
        // every connection made.
        state.open.remove_if([](const auto& weak) { return weak.expired(); });
        state.open.push_back(connection);
        // The shared pointer moves into the coroutine, which keeps the connection alive until
        // serve returns.
        net::co_spawn(state.io, serve(state, std::move(connection)), net::detached);
    }
}

}  // namespace

// Case-insensitive; with repeated headers the first one is returned. The pointer is into this
// request and valid while it lives.
const std::string* FakeRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (beast::iequals(key, name)) return &value;
    }
    return nullptr;
}

// A body that is empty or not valid JSON gives a null value rather than an error.
util::Json FakeRequest::json() const { return util::parse_json(body).value_or(util::Json(nullptr)); }

FakeResponse FakeResponse::json(unsigned status, const util::Json& body) {
    FakeResponse response;
    response.status = status;
    response.headers.emplace_back("Content-Type", "application/json");
    response.body = util::dump(body);
    return response;
}

FakeResponse FakeResponse::text(unsigned status, std::string body) {
    FakeResponse response;
    response.status = status;
    response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    response.body = std::move(body);
    return response;
}

// The connection is held open with no reply until the client closes or the service stops.
FakeResponse FakeResponse::silent() {
    FakeResponse response;
    response.no_answer = true;
    return response;
}

FakeService::FakeService(FakeTransport transport) : state_(std::make_unique<State>()) {
    if (transport != FakeTransport::plain) {
        state_->tls.emplace(ssl::context::tls_server);
        std::optional<TestRoot> root;
        if (transport != FakeTransport::tls_self_signed) root.emplace();
        const bool other_name = transport == FakeTransport::tls_other_name;
        use_certificate(*state_->tls, other_name ? "DNS:other.example" : "IP:127.0.0.1", root ? &*root : nullptr);
    }
    // SOCK_CLOEXEC keeps the listening socket from being inherited by processes the test starts.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("fake service: no socket");
    state_->acceptor.assign(tcp::v4(), fd);
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    // Port 0 lets the kernel pick a free port, read back just below.
    state_->acceptor.bind(tcp::endpoint(net::ip::address_v4::loopback(), 0));
    state_->acceptor.listen();
    state_->port = state_->acceptor.local_endpoint().port();
    // Spawned before the thread starts; it runs once io.run begins.
    net::co_spawn(state_->io, accept_loop(*state_), net::detached);
    // The raw pointer stays valid because state_ is only released after the destructor has joined
    // this thread.
    state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

FakeService::~FakeService() {
    // Stopping is needed because the work guard would keep run from ever returning; pending
    // coroutines and their connections go away with the I/O context.
    state_->io.stop();
    state_->thread.join();
}

std::string FakeService::url() const {
    return (state_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(state_->port);
}

std::uint16_t FakeService::port() const { return state_->port; }

void FakeService::route(std::string method, std::string path, FakeHandler handler) {
    std::lock_guard lock(state_->mutex);
    state_->routes.push_back({std::move(method), std::move(path), false, std::move(handler)});
}

void FakeService::route_prefix(std::string method, std::string prefix, FakeHandler handler) {
    std::lock_guard lock(state_->mutex);
    state_->routes.push_back({std::move(method), std::move(prefix), true, std::move(handler)});
}

std::vector<FakeRequest> FakeService::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->log;
}

std::size_t FakeService::request_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->log.size();
}

// Counts the whole log, so requests from before the call count unless clear_requests ran first;
// returns false when the time limit passes first.
bool FakeService::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->arrived.wait_for(lock, limit, [&] { return state_->log.size() >= n; });
}

void FakeService::clear_requests() {
    std::lock_guard lock(state_->mutex);
    state_->log.clear();
}

void FakeService::set_upgrade_hook(std::shared_ptr<FakeUpgradeHook> hook) {
    std::lock_guard lock(state_->mutex);
    state_->upgrade = std::move(hook);
}

// Posted to the I/O thread because only that thread touches the open list, and waited on through a
// promise. Calling it from a handler or an upgrade hook, which run on that thread, would wait
// forever.
void FakeService::close_connections() {
    std::promise<void> closed;
    net::post(state_->io, [state = state_.get(), &closed] {
        for (auto& weak : state->open) {
            if (auto connection = weak.lock()) connection->close();
        }
        state->open.clear();
        closed.set_value();
    });
    closed.get_future().wait();
}

}  // namespace testing_support
