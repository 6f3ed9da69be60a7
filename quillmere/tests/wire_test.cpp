#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "local/wire.h"
#include "util/json.h"

using util::Json;

namespace {

// A client connection whose resident is played by the test: the lines the
// "resident" says are written up front, and what the client sent is read back
// afterwards.
class FakeResident {
public:
    FakeResident() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
        peer_ = fds[1];
        local::Socket socket(io_);
        socket.assign(boost::asio::local::stream_protocol(), fds[0]);
        conn_.emplace(std::move(socket));
    }
    ~FakeResident() { ::close(peer_); }

    void says(const std::string& bytes) { ASSERT_EQ(::write(peer_, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
    void hangs_up() { ::shutdown(peer_, SHUT_WR); }

    util::Result<Json> call(std::string op, Json args, bool raw = false) {
        std::optional<util::Result<Json>> out;
        auto task = raw ? local::call_raw(*conn_, op, std::move(args)) : local::call(*conn_, op, std::move(args));
        boost::asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, util::Result<Json> r) {
            if (e) std::rethrow_exception(e);
            out = std::move(r);
        });
        io_.restart();
        io_.run();
        return *out;
    }

    // Every line the client wrote so far.
    std::vector<std::string> sent() {
        ::shutdown(peer_, SHUT_RD);
        std::string all;
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(peer_, buf, sizeof buf, MSG_DONTWAIT)) > 0) all.append(buf, n);
        std::vector<std::string> lines;
        for (std::size_t at = 0; at < all.size();) {
            auto nl = all.find('\n', at);
            lines.push_back(all.substr(at, nl - at));
            at = nl + 1;
        }
        return lines;
    }

private:
    boost::asio::io_context io_;
    std::optional<local::LocalConn> conn_;
    int peer_ = -1;
};

}  // namespace

TEST(LocalRequest, KeyOrderAndNonObjectArguments) {
    EXPECT_EQ(util::dump(local::build_request("status", nullptr, 1)), R"({"v":2,"id":1,"op":"status"})");
    EXPECT_EQ(util::dump(local::build_request("x", Json::array({1}), 3)), R"({"v":2,"id":3,"op":"x"})");
    auto args = *util::parse_json(R"({"op":"old","a":1,"v":9})");
    EXPECT_EQ(util::dump(local::build_request("hello", args, 2)), R"({"op":"hello","a":1,"v":2,"id":2})");
}

TEST(LocalCall, NumbersRequestsAndSkipsEventsAndOtherIds) {
    FakeResident resident;
    resident.says(R"({"ok":true,"v":2,"id":1})" "\n");
    resident.says(R"({"event":"status"})" "\n" "[1]\n" R"({"ok":true,"id":2.0})" "\n" R"({"ok":true,"id":"2"})" "\n"
                  R"({"ok":true,"id":3})" "\n" R"({"ok":true,"n":"mine","v":2,"id":2})" "\r\n");
    auto first = resident.call("hello", Json{{"version", "0.6.9"}, {"protocol", 2}});
    ASSERT_TRUE(first) << first.error();
    auto second = resident.call("log", nullptr);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(util::dump(*second), R"({"ok":true,"n":"mine","v":2,"id":2})");
    auto sent = resident.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], R"({"version":"0.6.9","protocol":2,"v":2,"id":1,"op":"hello"})");
    EXPECT_EQ(sent[1], R"({"v":2,"id":2,"op":"log"})");
}

TEST(LocalCall, RefusalsBecomeTheirMessage) {
    struct Case { const char* reply; const char* error; };
    const Case cases[] = {
        {R"({"ok":false,"message":"Not signed in to any team. Run: quillmere login","v":2,"id":1})",
         "Not signed in to any team. Run: quillmere login"},
        {R"({"ok":false,"v":2,"id":1})", "The Quillmere process refused it."},
        {R"({"ok":false,"message":7,"id":1})", "The Quillmere process refused it."},
        {R"({"ok":"true","id":1})", "The Quillmere process refused it."},
        {R"({"ok":false,"message":"","id":1})", ""},
        {"not json", "The Quillmere process said something unreadable."},
        {"", "The Quillmere process said something unreadable."},
        {"{\"ok\":true,\"m\":\"\xff\",\"id\":1}", "The Quillmere process went away."},
    };
    for (const auto& c : cases) {
        FakeResident resident;
        resident.says(std::string(c.reply) + "\n");
        auto reply = resident.call("pause", nullptr);
        ASSERT_FALSE(reply) << c.reply;
        EXPECT_EQ(reply.error(), c.error) << c.reply;
    }
}

TEST(LocalCall, RawCallReturnsTheRefusalObject) {
    FakeResident resident;
    resident.says(R"({"ok":false,"error":"not_found","message":"gone","v":2,"id":1})" "\n");
    auto reply = resident.call("hold", nullptr, /*raw=*/true);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(util::json_str(*reply, "error"), "not_found");
}

TEST(LocalCall, EndOfInputWhileWaiting) {
    FakeResident resident;
    resident.says(R"({"event":"notice"})" "\n");
    resident.hangs_up();
    auto reply = resident.call("status", nullptr);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "The Quillmere process went away.");
}

TEST(LocalCall, LongReplyAndFinalLineWithoutLineFeed) {
    FakeResident resident;
    const std::string big(100000, 'x');
    resident.says(R"({"ok":true,"big":")" + big + R"(","id":1})");
    resident.hangs_up();
    auto reply = resident.call("log", nullptr);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(util::json_str(*reply, "big"), big);
}
