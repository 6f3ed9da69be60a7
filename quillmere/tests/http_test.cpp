/*
 * Tests util::http_client against FakeService, a local server whose routes return scripted answers
 * and which logs each request along with the connection it arrived on. Most checks go through
 * send_blocking. Connection reuse and concurrency use the coroutine send, run by run_async or by
 * an io_context served from several threads. Covered are request headers and the user agent,
 * redirects returned as they are, name resolution, time limits and partial bodies, and kept-alive
 * connections. Inputs that cannot be sent are refused before any connection. Also covered are TLS
 * checks against the client's own roots and close-on-exec sockets.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/fake_service.h"
#include "support/run_async.h"
#include "util/build_config.h"
#include "util/http.h"

using testing_support::FakeRequest;
using testing_support::FakeResponse;
using testing_support::FakeService;
using util::HttpRequest;
using util::HttpResponse;
using util::Json;
using util::Result;
namespace net = boost::asio;
using namespace std::chrono_literals;

namespace {

// Leaves the method unset; the GET routes below still match, so the client's default is GET. The
// ten-second limit makes a hung exchange fail the test rather than stall it.
HttpRequest get(std::string url) {
    HttpRequest request;
    request.url = std::move(url);
    request.time_limit = 10s;
    return request;
}

// Sends the requests one after another on a single client, which lets that client keep a
// connection alive between them; the reuse test depends on this.
net::awaitable<std::vector<Result<HttpResponse>>> send_in_turn(std::vector<HttpRequest> requests) {
    std::vector<Result<HttpResponse>> results;
    auto client = util::http_client();
    for (auto& request : requests) {
        auto result = co_await client.send(std::move(request));
        results.push_back(std::move(result));
    }
    co_return results;
}

// Sends the first request, has the service drop its connections without
// telling the client, then sends the second.
net::awaitable<Result<HttpResponse>> send_after_drop(FakeService& service, HttpRequest first, HttpRequest second) {
    auto client = util::http_client();
    auto answer = co_await client.send(std::move(first));
    // A failed first request is returned as is, and the drop and second send are skipped.
    if (!answer) co_return answer;
    service.close_connections();
    co_return co_await client.send(std::move(second));
}

}  // namespace

TEST(HttpClient, SendsJsonWithItsUserAgentAndReadsTheAnswer) {
    FakeService service;
    // The service echoes the posted JSON with "seen" added, so the answer proves the body arrived
    // intact.
    service.route("POST", "/v1/personal/echo", [](const FakeRequest& request) {
        Json answer = request.json();
        answer["seen"] = true;
        return FakeResponse::json(201, answer);
    });

    HttpRequest request = get(service.url() + "/v1/personal/echo?x=1");
    request.method = "POST";
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t0k"}};
    request.body = R"({"name":"caf\u00e9","n":[1,2]})";
    auto result = util::http_client().send_blocking(request);

    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, 201u);
    EXPECT_TRUE(result->complete);
    ASSERT_NE(result->header("content-type"), nullptr);
    // Header lookup ignores case: "content-type" and "CONTENT-TYPE" find the same header.
    EXPECT_EQ(*result->header("CONTENT-TYPE"), "application/json");
    EXPECT_EQ(util::parse_json(result->body), util::parse_json(R"({"name":"café","n":[1,2],"seen":true})"));

    auto log = service.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].target, "/v1/personal/echo?x=1");
    EXPECT_EQ(log[0].body, *request.body);
    ASSERT_NE(log[0].header("User-Agent"), nullptr);
    EXPECT_EQ(*log[0].header("User-Agent"), std::string("quillmere/") + util::build::version);
    EXPECT_EQ(util::http_client().user_agent(), "quillmere/0.6.9");
    ASSERT_NE(log[0].header("Host"), nullptr);
    // The Host header carries the port along with the address.
    EXPECT_EQ(*log[0].header("Host"), "127.0.0.1:" + std::to_string(service.port()));
    ASSERT_NE(log[0].header("Authorization"), nullptr);
    EXPECT_EQ(*log[0].header("Authorization"), "Bearer t0k");
}

TEST(HttpClient, HandsARedirectBackAsItIs) {
    FakeService service;
    service.route("GET", "/start", [](const FakeRequest&) {
        FakeResponse moved = FakeResponse::text(302, "moved");
        moved.headers.emplace_back("Location", "/elsewhere");
        return moved;
    });
    service.route("GET", "/elsewhere", [](const FakeRequest&) { return FakeResponse::text(200, "here"); });

    // The 302 is handed back with its Location and body, and only one request reaches the service,
    // so the redirect is not followed.
    auto result = util::http_client().send_blocking(get(service.url() + "/start"));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, 302u);
    ASSERT_NE(result->header("Location"), nullptr);
    EXPECT_EQ(*result->header("Location"), "/elsewhere");
    EXPECT_EQ(result->body, "moved");
    EXPECT_EQ(service.request_count(), 1u);
}

TEST(HttpClient, ResolvesHostNames) {
    FakeService service;
    service.route("GET", "/", [](const FakeRequest&) { return FakeResponse::text(200, "named"); });
    // localhost may also name ::1, where nobody listens: the next address is tried.
    auto result = util::http_client().send_blocking(get("http://LocalHost:" + std::to_string(service.port())));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->body, "named");
    ASSERT_EQ(service.request_count(), 1u);
    EXPECT_EQ(*service.requests()[0].header("Host"), "localhost:" + std::to_string(service.port()));
}

TEST(HttpClient, TimeLimitEndsAnExchangeThatGetsNoAnswer) {
    FakeService service;
    // A silent answer keeps the connection open without replying, so only the time limit can end
    // the exchange.
    service.route("*", "/v1/personal/subscriptions/s1/next", [](const FakeRequest&) { return FakeResponse::silent(); });

    HttpRequest request = get(service.url() + "/v1/personal/subscriptions/s1/next");
    request.time_limit = 200ms;
    auto result = util::http_client().send_blocking(request);
    ASSERT_FALSE(result);
    // The error reports the limit in milliseconds.
    EXPECT_NE(result.error().find("did not answer within 200 ms"), std::string::npos) << result.error();
    EXPECT_EQ(service.request_count(), 1u);
}

TEST(HttpClient, BodyCutShortByTheTimeLimitStillGivesTheAnswer) {
    FakeService service;
    service.route("GET", "/slow-body", [](const FakeRequest&) {
        FakeResponse partial;
        // The headers promise 100 bytes but only the five bytes {"par follow, and no_answer keeps
        // the connection open after them.
        partial.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"par";
        partial.no_answer = true;
        return partial;
    });

    HttpRequest request = get(service.url() + "/slow-body");
    request.time_limit = 200ms;
    auto result = util::http_client().send_blocking(request);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, 200u);
    // Once the headers have arrived, running out of time still gives a success, with complete
    // false and the bytes received so far.
    EXPECT_FALSE(result->complete);
    EXPECT_EQ(result->body, "{\"par");
}

TEST(HttpClient, ReusesKeptAliveConnectionsAndRecoversWhenTheServerDropsThem) {
    FakeService service;
    // The test relies on the exact route for /n/2 being used rather than this prefix route.
    service.route_prefix("GET", "/n/", [](const FakeRequest& request) { return FakeResponse::text(200, request.path); });
    // The second answer is sent on a connection the server then closes.
    service.route("GET", "/n/2", [](const FakeRequest& request) {
        FakeResponse answer = FakeResponse::text(200, request.path);
        answer.close = true;
        return answer;
    });

    std::vector<HttpRequest> requests;
    for (const char* path : {"/n/1", "/n/2", "/n/3"}) requests.push_back(get(service.url() + path));
    auto first = testing_support::run_async(send_in_turn(requests));
    ASSERT_EQ(first.size(), 3u);
    for (std::size_t i = 0; i < first.size(); ++i) {
        ASSERT_TRUE(first[i]) << first[i].error();
        EXPECT_EQ(first[i]->body, "/n/" + std::to_string(i + 1));
    }
    auto log = service.requests();
    ASSERT_EQ(log.size(), 3u);
    // The first two requests share a connection. The server closes it after /n/2, so /n/3 arrives
    // on a new one.
    EXPECT_EQ(log[0].connection, log[1].connection);  // kept alive
    EXPECT_NE(log[1].connection, log[2].connection);  // closed by the server

    // An idle connection the server drops unannounced is not used again.
    service.clear_requests();
    auto second = testing_support::run_async(
        send_after_drop(service, get(service.url() + "/n/4"), get(service.url() + "/n/5")));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->body, "/n/5");
    log = service.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[0].connection, log[1].connection);
}

TEST(HttpClient, ConcurrentRequestsFromSeveralThreads) {
    FakeService service;
    service.route_prefix("GET", "/item/", [](const FakeRequest& request) {
        // substr(6) removes "/item/", so "/item/7" is answered with "7".
        FakeResponse answer = FakeResponse::text(200, request.path.substr(6));
        answer.delay = 10ms;
        return answer;
    });

    net::io_context io;
    auto client = util::http_client();
    std::vector<std::future<Result<HttpResponse>>> futures;
    for (int i = 0; i < 24; ++i) {
        // All 24 sends are spawned on one io_context with one shared client before any thread runs
        // it; use_future gives each result in request order.
        futures.push_back(net::co_spawn(io, client.send(get(service.url() + "/item/" + std::to_string(i))),
                                        net::use_future));
    }
    std::vector<std::thread> threads;
    // Four threads run the same io_context; each run() returns once every exchange is done, so the
    // joins wait for all of them.
    for (int t = 0; t < 4; ++t) threads.emplace_back([&io] { io.run(); });
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < 24; ++i) {
        auto result = futures[i].get();
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->body, std::to_string(i));
    }
    EXPECT_EQ(service.request_count(), 24u);
}

TEST(HttpClient, RefusesWhatCannotBeSentAndReportsWhatCannotBeReached) {
    FakeService service;
    struct Case {
        std::string url;
        std::string method;
        util::HttpHeaders headers;
        const char* says;
    } cases[] = {
        {"not a url", "GET", {}, "is not a valid http or https address"},
        {"ftp://127.0.0.1/x", "GET", {}, "is not a valid http or https address"},
        {"http://127.0.0.1:99999/x", "GET", {}, "is not a valid http or https address"},
        {"http:///x", "GET", {}, "is not a valid http or https address"},
        {"http://a%0d%0aInjected:%20yes/", "GET", {}, "is not a valid http or https address"},
        {"http://127.0.0.1:0/", "GET", {}, "is not a valid http or https address"},
        {service.url() + "/x", "GE T", {}, "is not an HTTP method"},
        {service.url() + "/x", "GET", {{"X-Note", "a\r\nInjected: yes"}}, "cannot be sent"},
        {service.url() + "/x", "GET", {{"Bad Name", "v"}}, "cannot be sent"},
    };
    for (const auto& c : cases) {
        HttpRequest request = get(c.url);
        request.method = c.method;
        request.headers = c.headers;
        auto result = util::http_client().send_blocking(request);
        ASSERT_FALSE(result) << c.url;
        EXPECT_NE(result.error().find(c.says), std::string::npos) << result.error();
    }
    // A count of zero shows that every refusal happened before a connection was made.
    EXPECT_EQ(service.request_count(), 0u);

    // A port nobody listens on, and TLS spoken to a plain HTTP server.
    std::string closed_port;
    {
        FakeService gone;
        // The port is read before the service is destroyed at the end of this block, so nothing
        // listens on it afterwards.
        closed_port = std::to_string(gone.port());
    }
    auto refused = util::http_client().send_blocking(get("http://127.0.0.1:" + closed_port + "/"));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("Could not connect to 127.0.0.1:" + closed_port), std::string::npos)
        << refused.error();

    HttpRequest secure = get("https://127.0.0.1:" + std::to_string(service.port()) + "/");
    // A plain HTTP server gives no TLS handshake answer, so the two-second limit bounds the
    // attempt.
    secure.time_limit = 2s;
    auto tls = util::http_client().send_blocking(secure);
    ASSERT_FALSE(tls);
    EXPECT_NE(tls.error().find("secure connection"), std::string::npos) << tls.error();
}

TEST(HttpClient, TrustsOnlyItsOwnRootCertificates) {
    FakeService service(testing_support::FakeTransport::tls_self_signed);
    service.route("GET", "/", [](const FakeRequest&) { return FakeResponse::text(200, "secret"); });
    // rfind with position 0 is a starts-with check, confirming the service speaks https.
    ASSERT_EQ(service.url().rfind("https://127.0.0.1:", 0), 0u);

    auto result = util::http_client().send_blocking(get(service.url() + "/"));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("Could not make a secure connection to 127.0.0.1:"), std::string::npos)
        << result.error();
    EXPECT_NE(result.error().find("certificate verify failed"), std::string::npos) << result.error();
    // Verification fails before any request reaches the service.
    EXPECT_EQ(service.request_count(), 0u);
}

TEST(HttpClient, HttpsWithACertificateForTheNameItReaches) {
    FakeService trusted(testing_support::FakeTransport::tls_trusted);
    trusted.route("GET", "/", [](const FakeRequest&) { return FakeResponse::text(200, "over tls"); });
    auto answer = util::http_client().send_blocking(get(trusted.url() + "/"));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 200u);
    EXPECT_EQ(answer->body, "over tls");

    // The same root, but a certificate for another name.
    FakeService other(testing_support::FakeTransport::tls_other_name);
    other.route("GET", "/", [](const FakeRequest&) { return FakeResponse::text(200, "secret"); });
    auto refused = util::http_client().send_blocking(get(other.url() + "/"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Could not make a secure connection to 127.0.0.1:" +
                                            std::to_string(other.port()) + ": certificate verify failed"))
        << refused.error();
    EXPECT_EQ(other.request_count(), 0u);
}

TEST(HttpClient, SocketsAreCloseOnExec) {
    FakeService service;
    service.route("GET", "/hold", [](const FakeRequest&) { return FakeResponse::silent(); });
    HttpRequest request = get(service.url() + "/hold");
    // The request runs on another thread and the silent route holds it open. Waiting for the
    // logged request ensures the client's socket exists before descriptors are scanned.
    auto pending = std::async(std::launch::async, [request] { return util::http_client().send_blocking(request); });
    ASSERT_TRUE(service.wait_for_requests(1, 5s));

    // The listener, the client's socket and the one the service accepted.
    int sockets = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto link = std::filesystem::read_symlink(entry.path(), ec).string();
        // Descriptors that cannot be read or are not sockets are skipped.
        if (ec || !link.starts_with("socket:")) continue;
        int fd = std::stoi(entry.path().filename().string());
        ++sockets;
        // Every socket in the process must carry FD_CLOEXEC, including the service's own sockets.
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
    }
    EXPECT_GE(sockets, 3);

    service.close_connections();  // ends the exchange at once
    // Once the connection is closed the pending send ends as a failure.
    EXPECT_FALSE(pending.get());
}
