// The service's WebSocket client against the fake service's streams, over
// TLS with the tests' own root.

#include <gtest/gtest.h>

#include "resident/service/websocket.h"
#include "support/fake_service.h"
#include "support/fake_stream.h"
#include "support/run_async.h"

using resident::WebSocket;
using resident::WsFrame;
using resident::WsOpenFailure;
using testing_support::FakeService;
using testing_support::FakeStream;
using testing_support::FakeTransport;
using namespace std::chrono_literals;

namespace {

using Opened = std::expected<std::shared_ptr<WebSocket>, WsOpenFailure>;

// The stream is /v1/stream/t/T1 under the service's base URL. Swapping the first four characters
// turns https into wss because the trailing s stays.
std::string stream_address(const FakeService& service) {
    std::string url = service.url() + "/v1/stream/t/T1";
    return url.replace(0, 4, "ws");  // http → ws, https → wss
}

// Opens with a bearer token and sends a hello, then waits until the stream has recorded it before
// pushing a delivery. It reads one frame and closes. On failure it returns a string naming the
// step that failed, so the single EXPECT_EQ in the test shows where the exchange stopped.
resident::Task<std::string> open_and_exchange(std::string url, FakeStream& stream) {
    auto opened = co_await WebSocket::open(url, "Bearer t", 10s);
    if (!opened) co_return "not opened: " + opened.error().message;
    std::shared_ptr<WebSocket> socket = *opened;
    const bool written = co_await socket->write_text(R"({"type":"hello"})");
    if (!written) co_return "not written";
    // The frame is recorded once the stream is registered, so the push reaches it.
    if (!stream.wait_for_messages(1)) co_return "the hello did not arrive";
    stream.push(util::Json{{"type", "delivery"}});
    WsFrame frame = co_await socket->read();
    co_await socket->close();
    co_return frame.text;
}

// Wraps WebSocket::open in a Task so run_async can drive it and hand the expected back unchanged.
resident::Task<Opened> open(std::string url, std::chrono::milliseconds limit) {
    auto opened = co_await WebSocket::open(url, "Bearer t", limit);
    co_return opened;
}

// The URL check confirms this run really goes over TLS before the exchange is tested.
TEST(WebSocket, ExchangesFramesOverTls) {
    FakeService service(FakeTransport::tls_trusted);
    FakeStream stream(service);
    const std::string url = stream_address(service);
    ASSERT_TRUE(url.starts_with("wss://127.0.0.1:")) << url;

    EXPECT_EQ(testing_support::run_async(open_and_exchange(url, stream)), R"({"type":"delivery"})");
    ASSERT_EQ(stream.frames().size(), 1u);
    EXPECT_EQ(stream.frames()[0].text, R"({"type":"hello"})");
}

// The refusal is reported as Kind::Other with the TLS library's verify message. accepted() staying
// 0 shows the stream never received the connection.
TEST(WebSocket, RefusesACertificateForAnotherName) {
    FakeService service(FakeTransport::tls_other_name);
    FakeStream stream(service);
    Opened opened = testing_support::run_async(open(stream_address(service), 10s));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, WsOpenFailure::Kind::Other);
    EXPECT_NE(opened.error().message.find("certificate verify failed"), std::string::npos) << opened.error().message;
    EXPECT_EQ(stream.accepted(), 0u);
}

// The upgrade is held for 2s against a 300ms limit, so a TimedOut result shows the limit runs
// through the upgrade and not only the connect.
TEST(WebSocket, TheOpeningLimitCoversTheUpgrade) {
    FakeService service;
    FakeStream stream(service);
    stream.delay_upgrades(2s);
    Opened opened = testing_support::run_async(open(stream_address(service), 300ms));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, WsOpenFailure::Kind::TimedOut);
    EXPECT_EQ(opened.error().message, "connecting timed out");
}

}  // namespace
