#include "oauth/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "util/cloexec_socket.h"
#include "util/deadline.h"
#include "util/doorbell.h"
#include "util/env.h"
#include "util/platform.h"
#include "util/text.h"

namespace oauth {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Holds the asio socket, so that the header shows no Boost types.
struct BrowserConnection::Impl {
    tcp::socket socket;
};

// The acceptor, plus the port that getsockname reported when the listener was opened.
struct LoopbackListener::Impl {
    tcp::acceptor acceptor;
    std::uint16_t port = 0;
};

// Defined here, where Impl is a complete type, so that the owning pointer can be destroyed.
BrowserConnection::BrowserConnection() = default;
BrowserConnection::BrowserConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BrowserConnection::BrowserConnection(BrowserConnection&&) noexcept = default;
BrowserConnection& BrowserConnection::operator=(BrowserConnection&&) noexcept = default;
BrowserConnection::~BrowserConnection() = default;

LoopbackListener::LoopbackListener() = default;
LoopbackListener::LoopbackListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LoopbackListener::LoopbackListener(LoopbackListener&&) noexcept = default;
LoopbackListener& LoopbackListener::operator=(LoopbackListener&&) noexcept = default;
LoopbackListener::~LoopbackListener() = default;

std::uint16_t LoopbackListener::port() const { return impl_->port; }
std::string LoopbackListener::redirect_uri() const { return fmt::format("http://127.0.0.1:{}/callback", port()); }
std::string LoopbackListener::retry_url() const { return fmt::format("http://127.0.0.1:{}/again", port()); }

namespace {

// Body of the 302; the browser follows Location and never shows it.
constexpr std::string_view kRedirectBody = "<!doctype html><meta charset=utf-8><title>Quillmere</title>";

// Reads until the end of the head, the end of the stream, a read error or a
// full buffer, whichever comes first.
asio::awaitable<std::string> read_head(tcp::socket& socket) {
    // The buffer is the whole limit; a longer head is cut at that size.
    std::string buffer(kRequestHeadLimit, '\0');
    std::size_t used = 0;
    while (used < buffer.size()) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer.data() + used, buffer.size() - used),
                                                       asio::as_tuple(asio::use_awaitable));
        // A read error or a closed stream ends the loop with what has arrived so far, so a partial
        // head can still be parsed.
        if (ec || n == 0) break;
        used += n;
        if (used >= 4 && std::string_view(buffer.data(), used).find("\r\n\r\n") != std::string_view::npos) break;
    }
    buffer.resize(used);
    co_return buffer;
}

// The words of the text, split at runs of white space.
std::vector<std::string_view> words(std::string_view text, std::size_t at_most) {
    // Scans by code point, so Unicode white space also separates words. Stops once at_most words
    // are found; for example, "GET /callback?x HTTP/1.1" with 2 gives "GET" and "/callback?x".
    std::vector<std::string_view> out;
    std::size_t at = 0, start = std::string_view::npos;
    while (at < text.size() && out.size() < at_most) {
        const auto c = util::next_char(text, at);
        const bool blank = util::is_white_space(c.code_point);
        if (blank && start != std::string_view::npos) {
            out.push_back(text.substr(start, at - start));
            start = std::string_view::npos;
        } else if (!blank && start == std::string_view::npos) {
            start = at;
        }
        at += c.bytes.size();
    }
    if (start != std::string_view::npos && out.size() < at_most) out.push_back(text.substr(start));
    return out;
}

asio::awaitable<void> write_and_close(BrowserConnection& connection, std::string bytes) {
    // A connection that is not open is skipped. Write errors are ignored because the browser has
    // nothing further to wait for.
    if (!connection.open()) co_return;
    auto& socket = connection.impl().socket;
    (void)co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

}  // namespace

util::Result<LoopbackListener> open_listener(const asio::any_io_executor& executor) {
    // Close-on-exec keeps processes started later, such as the browser opener, from inheriting the
    // socket. If a step fails before release, the Descriptor closes it.
    util::Descriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname then reads back which one.
    address.sin_port = 0;
    if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), SOMAXCONN) != 0) {
        return util::fail(fmt::format("could not listen on 127.0.0.1: {}", util::os_error(errno)));
    }
    socklen_t length = sizeof address;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return util::fail(util::os_error(errno));
    }
    auto impl = std::make_unique<LoopbackListener::Impl>(tcp::acceptor(executor), ntohs(address.sin_port));
    if (auto ec = util::adopt(impl->acceptor, tcp::v4(), fd.release()); ec)
        return util::fail(fmt::format("could not listen on 127.0.0.1: {}", ec.message()));
    return LoopbackListener(std::move(impl));
}

std::chrono::milliseconds request_head_limit() {
    // The head limit is at least 1 ms, with a default of 10 seconds.
    return std::chrono::milliseconds(std::max<std::int64_t>(util::env_ms("QUILLMERE_LOOPBACK_HEAD_MS", 10'000), 1));
}

void read_target(std::string_view head, std::string& path, util::QueryMap& query) {
    // Invalid UTF-8 is replaced rather than refused. Only the method and target are split off; a
    // head with fewer than two words is read as "/".
    const std::string text = util::lossy_utf8(head);
    const auto parts = words(text, 2);
    std::string_view target = parts.size() == 2 ? parts[1] : "/";
    path.clear();
    query.clear();
    // Read as browsers send it: only "?" and "#" end the path, and the query
    // is taken as it comes, with the characters a strict URL grammar refuses
    // ("|", "[", "{", "^", a stray "%" ...).
    if (!target.starts_with('/')) return;
    target = target.substr(0, target.find('#'));
    const auto question = target.find('?');
    path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) query = util::query_pairs(target.substr(question + 1));
}

namespace {

// Accepts the next connection, close-on-exec.
asio::awaitable<util::Result<BrowserConnection>> accept_connection(LoopbackListener& listener) {
    auto& acceptor = listener.impl().acceptor;
    int fd = -1;
    // The acceptor waits for readability and then accepts without blocking; a lost race, an
    // interrupt or an aborted connection sends it back to waiting instead of failing.
    while (fd < 0) {
        auto [waited] = co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
        if (waited) co_return util::fail(waited.message());
        fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
            co_return util::fail(util::os_error(errno));
        }
    }
    auto impl = std::make_unique<BrowserConnection::Impl>(tcp::socket(acceptor.get_executor()));
    if (auto ec = util::adopt(impl->socket, tcp::v4(), fd); ec) co_return util::fail(ec.message());
    co_return BrowserConnection(std::move(impl));
}

// The connection's request head, read within the head limit. A connection
// that does not send its head in time gets an empty path: refused, so that it
// cannot hold up the browser's own request.
asio::awaitable<AcceptedRequest> read_request(BrowserConnection connection) {
    AcceptedRequest request{std::move(connection), {}, {}};
    const auto until = std::chrono::steady_clock::now() + request_head_limit();
    auto reading = read_head(request.connection.impl().socket);
    auto head = co_await util::until_deadline(until, std::move(reading));
    // On time-out the path and query stay empty, which no predicate accepts.
    if (head) read_target(*head, request.path, request.query);
    co_return request;
}

using Wanted = std::function<bool(const AcceptedRequest&)>;

// One wait for a request, shared with the connections it accepted: they are
// served side by side, each within its own head limit.
struct RequestWait {
    // `found` is set at most once, and `came` is rung only then. The record lives as long as any
    // serve_browser task still holds it.
    Wanted wanted;
    std::optional<AcceptedRequest> found;
    bool over = false;  // the waiter went away (found, or cancelled)
    util::Doorbell came;
};

// Marks the wait over when the waiter's frame goes, cancelled or not.
struct WaitOver {
    std::shared_ptr<RequestWait> wait;
    // Runs when first_request's frame is destroyed, whether it returned or was cancelled, so
    // connections still being read afterwards are refused.
    ~WaitOver() { wait->over = true; }
};

// Hands a wanted request to the waiter while it waits; refuses any other,
// and every request that comes once the waiter has gone.
asio::awaitable<void> serve_browser(std::shared_ptr<RequestWait> wait, BrowserConnection connection) {
    AcceptedRequest request = co_await read_request(std::move(connection));
    // Only the first wanted request wins; later matches, and any request arriving once the wait is
    // over, fall through to the 400 page.
    if (!wait->over && !wait->found && wait->wanted(request)) {
        wait->found = std::move(request);
        wait->came.ring();
        co_return;
    }
    std::string status = "400 Bad Request";
    std::string message = kRefusalText;
    co_await answer_html(request.connection, std::move(status), std::move(message));
}

// Accepts until an accept fails; each connection is served by a task of its
// own on the waiter's executor, which the wait's record is confined to.
asio::awaitable<util::Result<void>> accept_for(LoopbackListener& listener, std::shared_ptr<RequestWait> wait) {
    // The serve tasks run on this executor, the waiter's, so the shared record is touched from one
    // executor only.
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto connection = co_await accept_connection(listener);
        if (!connection) co_return util::fail(connection.error());
        // Detached: a slow head on one connection does not hold back accepting the next.
        asio::co_spawn(executor, serve_browser(wait, std::move(*connection)), asio::detached);
    }
}

asio::awaitable<util::Result<AcceptedRequest>> first_request(LoopbackListener& listener, Wanted wanted) {
    using namespace asio::experimental::awaitable_operators;
    auto wait = std::make_shared<RequestWait>();
    wait->wanted = std::move(wanted);
    const WaitOver over{wait};
    // Whichever finishes first ends the race and the other is cancelled. accept_for finishes only
    // with an accept failure, so index 1 means the doorbell rang and `found` holds the request.
    auto racing = accept_for(listener, wait) || wait->came.wait();
    auto ended = co_await std::move(racing);
    if (ended.index() == 0) co_return util::fail(std::get<0>(ended).error());
    co_return std::move(*wait->found);
}

}  // namespace

asio::awaitable<util::Result<AcceptedRequest>> check_redirect(LoopbackListener& listener, std::string state) {
    Wanted wanted = [state = std::move(state)](const AcceptedRequest& request) {
        const auto given = request.query.find("state");
        // The path must be exactly "/callback" and the state must be equal. Other requests, such
        // as a favicon fetch or a stale tab with an old state, get the 400 page while the wait
        // goes on.
        return request.path == "/callback" && given != request.query.end() && given->second == state;
    };
    co_return co_await first_request(listener, std::move(wanted));
}

asio::awaitable<util::Result<AcceptedRequest>> read_redirect(LoopbackListener& listener) {
    // Any request for /again is accepted, whatever its query.
    Wanted wanted = [](const AcceptedRequest& request) { return request.path == "/again"; };
    co_return co_await first_request(listener, std::move(wanted));
}

std::string html_response(std::string_view status, std::string_view message) {
    // Content-Length counts the page in bytes, and "Connection: close" matches the close in
    // write_and_close.
    const std::string page = fmt::format(
        "<!doctype html><meta charset=utf-8><title>Quillmere</title><p style=\"font:16px system-ui;margin:3em\">{}</p>",
        message);
    return fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n"
        "Cache-Control: no-store\r\n\r\n{}",
        status, page.size(), page);
}

std::string redirect_response(std::string_view location) {
    // The location is written as given; the body is the fixed kRedirectBody, and its size is the
    // Content-Length.
    return fmt::format(
        "HTTP/1.1 302 Found\r\nLocation: {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
        "Connection: close\r\nCache-Control: no-store\r\n\r\n{}",
        location, kRedirectBody.size(), kRedirectBody);
}

asio::awaitable<void> answer_html(BrowserConnection& connection, std::string status, std::string message) {
    std::string bytes = html_response(status, message);
    co_await write_and_close(connection, std::move(bytes));
}

asio::awaitable<void> answer_redirect(BrowserConnection& connection, std::string location) {
    std::string bytes = redirect_response(location);
    co_await write_and_close(connection, std::move(bytes));
}

}  // namespace oauth
