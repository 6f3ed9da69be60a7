/*
 * Checks the local callback listener that a browser returns to. It pins the exact bytes of refusal
 * and redirect answers, and how read_target parses a request head. It shows that check_redirect
 * accepts only /callback with the awaited state, that connections are served side by side under a
 * per-connection head time limit, and that read_redirect waits only for /again. RawClient plays
 * the browser with blocking sockets. Served runs the listener's io_context on its own thread, so
 * the test thread can block on sockets and futures while the coroutines run.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <vector>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "oauth/loopback.h"
#include "support/scoped_env.h"
#include "util/deadline.h"

using testing_support::ScopedEnv;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// A plain TCP client of the listener, as a browser or a stray local process.
class RawClient {
public:
    // The connect result is kept for connected(). The 10-second receive timeout stops read_all
    // from hanging the test if the listener never closes.
    explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        timeval limit{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~RawClient() { ::close(fd_); }
    bool connected() const { return connected_; }
    void send(const std::string& bytes) { (void)::write(fd_, bytes.data(), bytes.size()); }
    // Closing only the sending side tells the listener the request is complete while the answer
    // can still be read.
    void finish() { ::shutdown(fd_, SHUT_WR); }
    // Everything until the other side closes.
    std::string read_all() {
        std::string out;
        char buffer[4096];
        for (;;) {
            ssize_t n = ::read(fd_, buffer, sizeof buffer);
            // Returns on close, error or receive timeout alike.
            if (n <= 0) return out;
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    bool connected_ = false;
};

// Sends the request, ends the sending side and reads the whole answer.
std::string exchange(std::uint16_t port, const std::string& request) {
    RawClient client(port);
    client.send(request);
    client.finish();
    return client.read_all();
}

// A listener served by its own I/O thread.
struct Served {
    asio::io_context io;
    // Keeps io.run() from returning while no coroutine is pending.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    // Members start in declaration order, so the listener is open before the thread runs. value()
    // throws if opening fails.
    oauth::LoopbackListener listener = std::move(oauth::open_listener(io.get_executor()).value());
    std::thread thread{[this] { io.run(); }};
    // The destructor body runs before members are destroyed, so the thread is joined while the
    // listener and io_context still exist.
    ~Served() {
        work.reset();
        io.stop();
        thread.join();
    }
    template <class T>
    std::future<T> start(asio::awaitable<T> task) {
        // use_future carries the coroutine's result, or its exception, back to the test thread.
        return asio::co_spawn(io, std::move(task), asio::use_future);
    }
    void answer_redirect(oauth::BrowserConnection& connection, std::string location) {
        // Blocks until the redirect has been written.
        start(oauth::answer_redirect(connection, std::move(location))).get();
    }
};

// The text filled up to the size of the listener's buffer.
std::string padded(std::string text) {
    // Fills the text to exactly the listener's head limit; a longer text would be cut to it.
    text.resize(oauth::kRequestHeadLimit, 'x');
    return text;
}

const std::string kRefusal = oauth::html_response("400 Bad Request", oauth::kRefusalText);

}  // namespace

// The refusal page is 152 bytes and the redirect body 59. Header order and CRLFs are compared byte
// for byte.
TEST(Loopback, AnswersAreExactBytes) {
    const std::string page =
        "<!doctype html><meta charset=utf-8><title>Quillmere</title><p style=\"font:16px system-ui;margin:3em\">"
        "This isn't the answer Quillmere is waiting for.</p>";
    ASSERT_EQ(page.size(), 152u);
    EXPECT_EQ(kRefusal,
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 152\r\n"
              "Connection: close\r\nCache-Control: no-store\r\n\r\n" + page);
    EXPECT_EQ(oauth::redirect_response("https://x.example/a?b=c"),
              "HTTP/1.1 302 Found\r\nLocation: https://x.example/a?b=c\r\nContent-Type: text/html; charset=utf-8\r\n"
              "Content-Length: 59\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n"
              "<!doctype html><meta charset=utf-8><title>Quillmere</title>");
}

// Method and target may be split by any blank, including a tab, an em space or a no-break space.
// The path ends at '?' or '#' and is not percent-decoded. Query values are form-decoded, and a
// repeated name keeps its last value. An empty head or a bare method gives "/". A target not
// starting with '/' gives an empty path and no query.
TEST(Loopback, ReadsTheTargetOfARequestHead) {
    struct Case {
        std::string head;
        std::string path;
        util::QueryMap query;
    } cases[] = {
        {"GET /callback?code=c&state=S HTTP/1.1\r\nHost: x\r\n\r\n", "/callback", {{"code", "c"}, {"state", "S"}}},
        {"POST\t/callback?state=a+b%21 HTTP/1.1\r\n\r\n", "/callback", {{"state", "a b!"}}},
        {"GET /again#frag HTTP/1.1\r\n\r\n", "/again", {}},
        {"GET /%63allback?state=S&state=T", "/%63allback", {{"state", "T"}}},
        {"", "/", {}},
        {"GET", "/", {}},
        {"\xE2\x80\x83GET\xC2\xA0/callback?state=S\r\n", "/callback", {{"state", "S"}}},
        {"GET //bad^host/callback?state=S HTTP/1.1\r\n\r\n", "//bad^host/callback", {{"state", "S"}}},
        {"GET .evil.example/callback?state=S HTTP/1.1\r\n\r\n", "", {}},
        // Queries as browsers send them, with what a strict URL grammar refuses.
        {"GET /callback?state=S&code=a|b[c]{d}^e`f%g%zz HTTP/1.1\r\n\r\n", "/callback",
         {{"state", "S"}, {"code", "a|b[c]{d}^e`f%g%zz"}}},
    };
    for (const auto& c : cases) {
        std::string path;
        util::QueryMap query;
        oauth::read_target(c.head, path, query);
        EXPECT_EQ(path, c.path) << c.head;
        EXPECT_EQ(query, c.query) << c.head;
    }
}

// Each refused request gets the refusal page and the wait goes on. The padded head is parsed as it
// stands: the padding joins the state value ("Txxx…"), so it no longer matches T.
TEST(Loopback, RefusesEverythingButTheAwaitedCallback) {
    Served served;
    const auto port = served.listener.port();
    EXPECT_EQ(served.listener.redirect_uri(), "http://127.0.0.1:" + std::to_string(port) + "/callback");
    auto waiting = served.start(oauth::check_redirect(served.listener, "T"));

    const std::string refused[] = {
        "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        "GET /callback HTTP/1.1\r\n\r\n",
        "GET /callback?code=c HTTP/1.1\r\n\r\n",
        "GET /callback?state=T&state=S HTTP/1.1\r\n\r\n",
        "GET /callback/?state=T HTTP/1.1\r\n\r\n",
        "GET /again?state=T HTTP/1.1\r\n\r\n",
        "",
        // A full buffer without the end of the head: parsed as it stands.
        padded("GET /callback?state=T"),
    };
    for (const auto& request : refused) EXPECT_EQ(exchange(port, request), kRefusal) << request.substr(0, 60);
    // A zero wait proves that no refused request ended the wait.
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);

    RawClient browser(port);
    // A POST that fills the buffer inside a header is accepted at the limit without finish(). Its
    // target is intact because the padding falls into X-Pad.
    browser.send(padded("POST /callback?code=c&state=T HTTP/1.1\r\nX-Pad: "));
    auto accepted = waiting.get();
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(accepted->path, "/callback");
    EXPECT_EQ(accepted->query, (util::QueryMap{{"code", "c"}, {"state", "T"}}));
    served.answer_redirect(accepted->connection, "https://site.example/done");
    // The accepted connection stays open until answer_redirect writes to it.
    EXPECT_EQ(browser.read_all(), oauth::redirect_response("https://site.example/done"));
}

// The silent connection gets the refusal after the 300 ms head limit. The browser runs under
// std::async because its read_all blocks until it is answered.
TEST(Loopback, AConnectionThatSendsNothingCannotHoldUpTheCallback) {
    ScopedEnv limit("QUILLMERE_LOOPBACK_HEAD_MS", "300");
    Served served;
    const auto port = served.listener.port();
    auto waiting = served.start(oauth::check_redirect(served.listener, "S"));

    RawClient silent(port);
    ASSERT_TRUE(silent.connected());
    auto browser = std::async(std::launch::async, [port] {
        RawClient client(port);
        client.send("GET /callback?code=c&state=S HTTP/1.1\r\n\r\n");
        return client.read_all();
    });
    EXPECT_EQ(silent.read_all(), kRefusal);
    auto accepted = waiting.get();
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(accepted->query.at("code"), "c");
    served.answer_redirect(accepted->connection, "https://site.example/ok");
    EXPECT_EQ(browser.get(), oauth::redirect_response("https://site.example/ok"));
}

// With a 60 s limit, three silent connections and a refused favicon request must not delay the
// callback beyond 5 s. That holds only if connections are served side by side.
TEST(Loopback, SilentConnectionsAreServedSideBySideWithTheCallback) {
    // Each silent connection would hold the callback up by the whole head
    // limit if connections were served one after another.
    ScopedEnv limit("QUILLMERE_LOOPBACK_HEAD_MS", "60000");
    Served served;
    const auto port = served.listener.port();
    auto waiting = served.start(oauth::check_redirect(served.listener, "S"));
    std::vector<std::unique_ptr<RawClient>> silent;
    for (int i = 0; i < 3; ++i) {
        silent.push_back(std::make_unique<RawClient>(port));
        ASSERT_TRUE(silent.back()->connected());
    }
    EXPECT_EQ(exchange(port, "GET /favicon.ico HTTP/1.1\r\n\r\n"), kRefusal);
    RawClient browser(port);
    browser.send("GET /callback?code=x|y&state=S HTTP/1.1\r\n\r\n");
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    auto accepted = waiting.get();
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(accepted->query.at("code"), "x|y");
}

// read_redirect refuses /callback and accepts /again with any query.
TEST(Loopback, TheRetryWaitTakesOnlyAgain) {
    Served served;
    const auto port = served.listener.port();
    EXPECT_EQ(served.listener.retry_url(), "http://127.0.0.1:" + std::to_string(port) + "/again");
    auto waiting = served.start(oauth::read_redirect(served.listener));
    EXPECT_EQ(exchange(port, "GET /callback?state=S HTTP/1.1\r\n\r\n"), kRefusal);
    RawClient browser(port);
    browser.send("GET /again?anything=1 HTTP/1.1\r\n\r\n");
    auto accepted = waiting.get();
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->path, "/again");
}

namespace {
// No client connects, so until_deadline ends the check after 100 ms with no value and this yields
// false.
asio::awaitable<bool> wait_briefly(oauth::LoopbackListener& listener) {
    const auto until = std::chrono::steady_clock::now() + 100ms;
    auto callback = oauth::check_redirect(listener, "S");
    auto came_back = co_await util::until_deadline(until, std::move(callback));
    co_return came_back.has_value();
}
}  // namespace

TEST(Loopback, WaitEndsAtItsDeadline) {
    Served served;
    EXPECT_FALSE(served.start(wait_briefly(served.listener)).get());
}
