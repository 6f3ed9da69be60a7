#include "oauth/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "util/cloexec_socket.h"
#include "util/deadline.h"
#include "util/env.h"
#include "util/platform.h"
#include "util/text.h"

namespace oauth {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct BrowserConnection::Impl {
    tcp::socket socket;
};

struct LoopbackListener::Impl {
    tcp::acceptor acceptor;
    std::uint16_t port = 0;
};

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

constexpr std::string_view kRedirectBody = "<!doctype html><meta charset=utf-8><title>Quillmere</title>";

// Reads until the end of the head, the end of the stream, a read error or a
// full buffer, whichever comes first.
asio::awaitable<std::string> read_head(tcp::socket& socket) {
    std::string buffer(kRequestHeadLimit, '\0');
    std::size_t used = 0;
    while (used < buffer.size()) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer.data() + used, buffer.size() - used),
                                                       asio::as_tuple(asio::use_awaitable));
        if (ec || n == 0) break;
        used += n;
        if (used >= 4 && std::string_view(buffer.data(), used).find("\r\n\r\n") != std::string_view::npos) break;
    }
    buffer.resize(used);
    co_return buffer;
}

// The words of the text, split at runs of white space.
std::vector<std::string_view> words(std::string_view text, std::size_t at_most) {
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
    if (!connection.open()) co_return;
    auto& socket = connection.impl().socket;
    (void)co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

}  // namespace

util::Result<LoopbackListener> open_listener(const asio::any_io_executor& executor) {
    util::Descriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
    return std::chrono::milliseconds(std::max<std::int64_t>(util::env_ms("QUILLMERE_LOOPBACK_HEAD_MS", 10'000), 1));
}

void read_target(std::string_view head, std::string& path, util::QueryMap& query) {
    const std::string text = util::lossy_utf8(head);
    const auto parts = words(text, 2);
    const std::string target = parts.size() == 2 ? std::string(parts[1]) : "/";
    path.clear();
    query.clear();
    auto url = util::parse_url("http://127.0.0.1" + target);
    if (!url) return;
    const auto question = url->resource.find('?');
    path = url->resource.substr(0, question);
    if (question != std::string::npos) query = util::query_pairs(std::string_view(url->resource).substr(question + 1));
}

asio::awaitable<util::Result<AcceptedRequest>> accept_one(LoopbackListener& listener) {
    auto& acceptor = listener.impl().acceptor;
    int fd = -1;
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
    AcceptedRequest request{BrowserConnection(std::move(impl)), {}, {}};
    const auto until = std::chrono::steady_clock::now() + request_head_limit();
    auto reading = read_head(request.connection.impl().socket);
    auto head = co_await util::until_deadline(until, std::move(reading));
    // A connection that does not send its head in time gets an empty path:
    // refused, so that it cannot hold up the browser's own request.
    if (head) read_target(*head, request.path, request.query);
    co_return request;
}

asio::awaitable<util::Result<AcceptedRequest>> check_redirect(LoopbackListener& listener, std::string state) {
    for (;;) {
        auto request = co_await accept_one(listener);
        if (!request) co_return request;
        const auto given = request->query.find("state");
        const bool wanted = request->path == "/callback" && given != request->query.end() && given->second == state;
        if (wanted) co_return request;
        std::string status = "400 Bad Request";
        std::string message = kRefusalText;
        co_await answer_html(request->connection, std::move(status), std::move(message));
    }
}

asio::awaitable<util::Result<AcceptedRequest>> read_redirect(LoopbackListener& listener) {
    for (;;) {
        auto request = co_await accept_one(listener);
        if (!request) co_return request;
        if (request->path == "/again") co_return request;
        std::string status = "400 Bad Request";
        std::string message = kRefusalText;
        co_await answer_html(request->connection, std::move(status), std::move(message));
    }
}

std::string html_response(std::string_view status, std::string_view message) {
    const std::string page = fmt::format(
        "<!doctype html><meta charset=utf-8><title>Quillmere</title><p style=\"font:16px system-ui;margin:3em\">{}</p>",
        message);
    return fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n"
        "Cache-Control: no-store\r\n\r\n{}",
        status, page.size(), page);
}

std::string redirect_response(std::string_view location) {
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
