/*
 * Sends HTTP/1.1 requests over plain or TLS connections, reusing kept-alive ones. send checks the
 * address and builds the Beast message before any I/O. It then takes an idle Connection for the
 * origin from the ConnectionPool service of the calling I/O context, or makes a new one on a fresh
 * strand, and runs attempt_on through run_on with that strand. A reused connection that proves
 * closed before any answer gets one retry on a new connection. Afterwards the connection goes back
 * to the pool when the answer allows keep-alive, and is discarded otherwise.
 */
#include "util/http.h"

#include <poll.h>

#include <deque>
#include <mutex>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/core.h>

#include "util/addresses.h"
#include "util/build_config.h"
#include "util/connect.h"
#include "util/run_on.h"

namespace util {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Read-only and shared by every handle that http_client returns.
struct HttpClient::Impl {
    std::string user_agent;
};

namespace {

// 64 MiB for a body and 64 KiB for a head; a larger one ends the read with a Beast error.
constexpr std::uint64_t max_body_bytes = 64u << 20;
constexpr std::uint32_t max_head_bytes = 64u << 10;
// Idle connections older than this are not reused: servers drop them.
constexpr auto idle_lifetime = std::chrono::seconds(30);
// put evicts the oldest idle connection once a seventeenth arrives.
constexpr std::size_t max_idle_connections = 16;

// The view is built with length 3 so that the NUL is searched for too; a plain literal would stop
// at it. Without CR and LF, a value cannot end its header line and start another.
bool is_field_value(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Where a request goes: one pool of connections per origin.
struct Origin {
    // Pooled connections are matched on all three fields, so http and https to the same host and
    // port never share.
    bool tls = false;
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const Origin&) const = default;
};

struct Target {
    Origin origin;
    Peer peer;
};

// The Origin's fields are copied in the braces before the peer is moved into the second member,
// and braced initialisation runs left to right.
Result<Target> parse_target(std::string_view url) {
    auto peer = peer_of(url, "http", "https");
    if (!peer) return fail(fmt::format("\"{}\" is not a valid http or https address.", url));
    return Target{Origin{peer->tls, peer->host, peer->port}, std::move(*peer)};
}

// One kept-alive connection. Its operations and the time-out timer of its
// stream run on one strand, so that a multi-threaded context never runs two
// of them at once.
struct Connection {
    Origin origin;
    // Declared before `stream`, which the constructor builds from it: this order of members is
    // what makes that work.
    net::any_io_executor strand;
    std::variant<beast::tcp_stream, SecureStream> stream;
    beast::flat_buffer buffer;
    // Set only by open_connection; attempt_on connects only while it is false.
    bool connected = false;
    // Stamped by put; take drops a connection idle for more than 30 s.
    Clock::time_point idle_since{};

    // `tls`: the client settings for an https origin; null for http.
    Connection(const Origin& where, net::any_io_executor on, ssl::context* tls)
        : origin(where),
          strand(std::move(on)),
          stream(make_stream(strand, tls)) {}

    // The timer and socket live in the TCP layer for both kinds of stream.
    beast::tcp_stream& tcp_layer() {
        if (auto* plain = std::get_if<beast::tcp_stream>(&stream)) return *plain;
        return beast::get_lowest_layer(std::get<SecureStream>(stream));
    }

    static decltype(stream) make_stream(const net::any_io_executor& on, ssl::context* tls) {
        // Index 1 is SecureStream and index 0 is the plain stream, matching the order of the
        // variant's alternatives.
        if (tls) return decltype(stream)(std::in_place_index<1>, on, *tls);
        return decltype(stream)(std::in_place_index<0>, on);
    }
};

// Ends a connection on its strand, where its stream's timer may still have
// a handler queued.
void discard(std::unique_ptr<Connection> connection) {
    // Null is accepted, because put passes an empty pointer when nothing is evicted.
    if (!connection) return;
    auto strand = connection->strand;
    // The shared_ptr keeps the connection alive until the posted close runs.
    net::post(strand, [c = std::shared_ptr<Connection>(std::move(connection))] {
        beast::error_code ignored;
        c->tcp_layer().socket().close(ignored);
    });
}

// An idle connection the server has closed (or sent something on) is readable.
bool looks_alive(Connection& connection) {
    auto& socket = connection.tcp_layer().socket();
    if (!socket.is_open()) return false;
    // A zero time-out makes poll only check. A result of 0 means nothing to read, so the
    // connection counts as alive; 1 (EOF or data) or -1 counts as dead.
    pollfd p{socket.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

// The idle connections of one I/O context, kept as a service of that
// context so that they go when it goes.
class ConnectionPool final : public net::execution_context::service {
public:
    // The key under which use_service finds or creates one pool per execution context.
    static inline net::execution_context::id id;

    explicit ConnectionPool(net::execution_context& context) : service(context) {}

    // One pass does all the work. It drops every stale entry of any origin, and each dead entry of
    // this origin met before a live one. The first live match is taken, and later matches stay.
    // For example, with [A 40 s old, B dead for X, C live for X, D live for X], take(X) drops A
    // and B, returns C and keeps D. The dropped entries are discarded after the lock is released.
    std::unique_ptr<Connection> take(const Origin& origin) {
        std::vector<std::unique_ptr<Connection>> dropped;
        std::unique_ptr<Connection> found;
        {
            std::lock_guard lock(mutex_);
            auto now = Clock::now();
            for (auto it = idle_.begin(); it != idle_.end();) {
                bool stale = now - (*it)->idle_since > idle_lifetime;
                if (stale || (!found && (*it)->origin == origin && !looks_alive(**it))) {
                    dropped.push_back(std::move(*it));
                    it = idle_.erase(it);
                } else if (!found && (*it)->origin == origin) {
                    found = std::move(*it);
                    it = idle_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& c : dropped) discard(std::move(c));
        return found;
    }

    void put(std::unique_ptr<Connection> connection) {
        connection->idle_since = Clock::now();
        std::unique_ptr<Connection> oldest;
        {
            std::lock_guard lock(mutex_);
            // New entries go to the back, so the front is always the oldest.
            idle_.push_back(std::move(connection));
            if (idle_.size() > max_idle_connections) {
                oldest = std::move(idle_.front());
                idle_.pop_front();
            }
        }
        discard(std::move(oldest));
    }

private:
    // Runs as the context goes away; the connections are destroyed here, not posted through
    // discard.
    void shutdown() override {
        std::lock_guard lock(mutex_);
        idle_.clear();
    }

    std::mutex mutex_;
    std::deque<std::unique_ptr<Connection>> idle_;
};

// The outcome of one attempt on one connection.
struct Attempt {
    Result<HttpResponse> result = fail("");
    // A reused connection turned out closed before anything came back: the
    // request may be tried once more on a new connection.
    bool stale = false;
    // The connection may serve another request.
    bool keep = false;
};

// The target and message are references into send's frame, which stays suspended for the whole
// attempt.
struct Exchange {
    const Target& target;
    const http::request<http::string_body>& message;
    std::optional<Clock::time_point> deadline;
    std::chrono::milliseconds limit{0};
};

// Uses the caller's limit in milliseconds, for example "… did not answer within 5000 ms.".
std::string timed_out(const Exchange& x) {
    return fmt::format("{} did not answer within {} ms.", x.target.peer.host_field, x.limit.count());
}

std::string failed(const Exchange& x, std::string_view what, const beast::error_code& ec) {
    // Beast reports a passed expiry as a timeout, which is given the same sentence as the time
    // limit.
    if (ec == beast::error::timeout) return timed_out(x);
    return fmt::format("{} {}: {}.", what, x.target.peer.host_field, ec.message());
}

net::awaitable<Result<void>> open_connection(Connection& connection, const Exchange& x) {
    auto* secure = std::get_if<SecureStream>(&connection.stream);
    // `secure` is null for a plain connection; the connect is bounded by the same deadline.
    auto connected = co_await util::connect(x.target.peer, connection.tcp_layer(), secure, {x.deadline, {}});
    if (!connected) co_return fail(connected.error().timed_out ? timed_out(x) : connected.error().sentence);
    connection.connected = true;
    co_return Result<void>{};
}

HttpHeaders fields_of(const http::fields& fields) {
    HttpHeaders headers;
    for (const auto& field : fields) {
        // Keeps order and duplicates, so HttpResponse::header returns the first of them.
        headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    return headers;
}

// Whether nothing at all came back: the mark of a kept-alive connection the
// server had closed before our request reached it.
bool closed_before_answer(const beast::error_code& ec, const beast::flat_buffer& buffer) {
    // The buffer being empty means no byte of an answer arrived. Only then can a retry not repeat
    // a request the server already handled.
    return buffer.size() == 0 && (ec == http::error::end_of_stream || ec == net::error::eof ||
                                  ec == net::error::connection_reset || ec == net::error::broken_pipe ||
                                  ec == ssl::error::stream_truncated);
}

template <class Stream>
net::awaitable<Attempt> talk(Stream& stream, Connection& connection, const Exchange& x, bool reused) {
    Attempt attempt;
    beast::error_code ec;
    auto& tcp_stream = connection.tcp_layer();
    // One expiry covers the write and every read that follows.
    if (x.deadline) tcp_stream.expires_at(*x.deadline);
    else tcp_stream.expires_never();

    co_await http::async_write(stream, x.message, net::redirect_error(net::use_awaitable, ec));
    if (ec) {
        // `stale` can be set only for a reused connection; a fresh one gets no retry.
        attempt.stale = reused && closed_before_answer(ec, connection.buffer);
        attempt.result = fail(failed(x, "Could not send the request to", ec));
        co_return attempt;
    }

    // Interim 1xx answers (other than a protocol switch) come before the real one.
    std::optional<http::response_parser<http::string_body>> parser;
    do {
        // Each response needs a new parser, because a parser reads one message.
        parser.emplace();
        parser->header_limit(max_head_bytes);
        parser->body_limit(max_body_bytes);
        // A HEAD answer has no body even when it carries a Content-Length, and skip tells the
        // parser so.
        if (x.message.method() == http::verb::head) parser->skip(true);
        co_await http::async_read_header(stream, connection.buffer, *parser,
                                         net::redirect_error(net::use_awaitable, ec));
        if (ec) {
            attempt.stale = reused && closed_before_answer(ec, connection.buffer);
            attempt.result = fail(failed(x, "No answer came from", ec));
            co_return attempt;
        }
    } while (parser->get().result_int() / 100 == 1 && parser->get().result_int() != 101);

    HttpResponse response;
    response.status = parser->get().result_int();
    // A head that already ends the message, such as one with no body, needs no further read.
    if (!parser->is_done()) {
        co_await http::async_read(stream, connection.buffer, *parser, net::redirect_error(net::use_awaitable, ec));
    }
    // `ec` is clear after the head loop, so only a failed body read makes the answer incomplete.
    response.complete = !ec;
    response.headers = fields_of(parser->get().base());
    response.body = std::move(parser->get().body());
    // A protocol switch (101) hands the connection to another protocol, so it is never pooled.
    attempt.keep = response.complete && parser->get().keep_alive() && x.message.keep_alive() &&
                   response.status != 101;
    // Clears the deadline so that the timer of a pooled connection cannot fire while it sits idle.
    if (attempt.keep) tcp_stream.expires_never();
    attempt.result = std::move(response);
    co_return attempt;
}

// Runs on the connection's strand.
net::awaitable<Attempt> attempt_on(Connection& connection, const Exchange& x, bool reused) {
    // A connection taken from the pool is already connected and skips this step.
    if (!connection.connected) {
        auto connected = co_await open_connection(connection, x);
        if (!connected) {
            Attempt failure;
            failure.result = fail(connected.error());
            co_return failure;
        }
    }
    // Dispatches on the variant so that talk is instantiated for both stream types.
    if (auto* plain = std::get_if<beast::tcp_stream>(&connection.stream)) {
        co_return co_await talk(*plain, connection, x, reused);
    }
    auto& secure = std::get<SecureStream>(connection.stream);
    co_return co_await talk(secure, connection, x, reused);
}

Result<http::request<http::string_body>> build_message(const HttpRequest& request, const Target& target,
                                                       const std::string& user_agent) {
    if (!is_http_token(request.method)) return fail(fmt::format("\"{}\" is not an HTTP method.", request.method));
    http::request<http::string_body> message;
    // Host and User-Agent are set first so that the caller's headers can replace them.
    message.version(11);
    message.method_string(request.method);
    message.target(target.peer.resource);
    message.set(http::field::host, target.peer.host_field);
    message.set(http::field::user_agent, user_agent);
    for (const auto& [name, value] : request.headers) {
        if (!is_http_token(name) || !is_field_value(value)) {
            // Fails before any I/O; the name itself may be what is invalid.
            return fail(fmt::format("The header \"{}\" cannot be sent.", name));
        }
        // The caller's Host or User-Agent replaces ours; other names may repeat.
        if (beast::iequals(name, "host") || beast::iequals(name, "user-agent")) message.set(name, value);
        else message.insert(name, value);
    }
    if (request.body) {
        message.body() = *request.body;
        // prepare_payload sets Content-Length; a request with no body gets none.
        message.prepare_payload();
    }
    return message;
}

std::shared_ptr<const HttpClient::Impl> build_client() {
    auto impl = std::make_shared<HttpClient::Impl>();
    impl->user_agent = std::string("quillmere/") + build::version;
    return impl;
}

}  // namespace

// Any non-ASCII byte falls outside every range and the symbol list, so it is rejected.
bool is_http_token(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

// Linear and case-insensitive, so a header named "content-type" matches "Content-Type".
const std::string* HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (beast::iequals(key, name)) return &value;
    }
    return nullptr;
}

const std::string& HttpClient::user_agent() const { return impl_->user_agent; }

net::awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest request) const {
    auto target = parse_target(request.url);
    if (!target) co_return fail(target.error());
    auto message = build_message(request, *target, impl_->user_agent);
    if (!message) co_return fail(message.error());

    // The deadline is fixed once, here. Waiting, connecting and the retry all share it: with a
    // limit of 5000 ms, a retry after 3 s has 2 s left.
    Exchange x{*target, *message, std::nullopt, std::chrono::milliseconds(0)};
    if (request.time_limit) {
        x.limit = *request.time_limit;
        x.deadline = Clock::now() + *request.time_limit;
    }

    // Stays null for http; only https needs client_tls, whose failure fails each https request.
    Result<ssl::context*> tls = nullptr;
    if (target->origin.tls) tls = client_tls();
    if (!tls) co_return fail(tls.error());

    auto executor = co_await net::this_coro::executor;
    // The pool belongs to the context running this coroutine, so connections are shared only
    // within one context.
    auto& pool = net::use_service<ConnectionPool>(net::query(executor, net::execution::context));
    for (int tries = 0;; ++tries) {
        // Only the first try looks in the pool; the second always connects anew, so there are at
        // most two attempts.
        auto connection = tries == 0 ? pool.take(target->origin) : nullptr;
        bool reused = connection != nullptr;
        if (!connection) {
            // Each new connection gets its own strand on the caller's executor.
            connection = std::make_unique<Connection>(target->origin, net::make_strand(executor), *tls);
        }
        Attempt attempt = co_await run_on(connection->strand, attempt_on(*connection, x, reused));
        if (attempt.stale && tries == 0) {
            discard(std::move(connection));
            continue;
        }
        if (attempt.keep) pool.put(std::move(connection));
        else discard(std::move(connection));
        co_return std::move(attempt.result);
    }
}

Result<HttpResponse> HttpClient::send_blocking(HttpRequest request) const {
    // The pool belongs to this private context and ends with it, so blocking calls never reuse
    // connections.
    net::io_context context;
    auto result = net::co_spawn(context, send(std::move(request)), net::use_future);
    context.run();
    // get returns the result, or rethrows what the coroutine threw.
    return result.get();
}

HttpClient http_client() {
    // A function-local static is built once, even when several threads call at the same time.
    static const std::shared_ptr<const HttpClient::Impl> impl = build_client();
    return HttpClient(impl);
}

}  // namespace util
