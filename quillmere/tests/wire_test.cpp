/*
 * Tests the local wire client in both of its forms: the coroutine client over an asio socket, and
 * the blocking QuickConn. Both must give the same results. FakeResident plays the resident over a
 * socketpair: the test writes its replies before the call and reads back the requests afterwards.
 * The cases cover request key order, matching replies by integer id while skipping events and
 * other lines, the fixed refusal and failure messages, and unterminated long lines. Deadlines are
 * covered as well: QuickConn takes one per call, while the loop client takes its limit from
 * QUILLMERE_REPLY_LIMIT_MS.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "local/quick.h"
#include "local/wire.h"
#include "support/scoped_env.h"
#include "util/json.h"

using util::Json;

namespace {

// The two clients: the one on the event loop, and the one without
// (local/quick.h), which must behave alike.
enum class ClientKind { Loop, Quick };

// A client connection whose resident is played by the test: the lines the
// "resident" says are written up front, and what the client sent is read back
// afterwards.
class FakeResident {
public:
    // fds[0] goes to the client under test and fds[1] stays with the test. The Quick kind wraps
    // its end in a Descriptor, and the Loop kind assigns it to an asio socket on io_.
    explicit FakeResident(ClientKind kind = ClientKind::Loop) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
        peer_ = fds[1];
        if (kind == ClientKind::Quick) {
            quick_.emplace(util::Descriptor(fds[0]));
            return;
        }
        local::Socket socket(io_);
        socket.assign(boost::asio::local::stream_protocol(), fds[0]);
        conn_.emplace(std::move(socket));
    }
    // Only the test's end is closed here; the client's end was handed to the connection object.
    ~FakeResident() { ::close(peer_); }

    void says(const std::string& bytes) { ASSERT_EQ(::write(peer_, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
    // Closing the write side lets the client read what was said and then reach end of input.
    void hangs_up() { ::shutdown(peer_, SHUT_WR); }

    bool on_strand = false;  // the event loop's client calls on a strand, as the commands do

    // The until deadline reaches only the Quick calls. The Loop path spawns the coroutine and runs
    // io_ until it completes, restarting it first because an earlier call left it stopped.
    util::Result<Json> call(std::string op, Json args, bool raw = false,
                            local::Deadline until = std::chrono::steady_clock::now() + std::chrono::seconds(10)) {
        if (quick_) {
            return raw ? local::quick_call_raw(*quick_, op, std::move(args), until)
                       : local::quick_call(*quick_, op, std::move(args), until);
        }
        std::optional<util::Result<Json>> out;
        auto task = raw ? local::call_raw(*conn_, op, std::move(args)) : local::call(*conn_, op, std::move(args));
        const auto executor =
            on_strand ? boost::asio::any_io_executor(boost::asio::make_strand(io_)) : io_.get_executor();
        boost::asio::co_spawn(executor, std::move(task), [&](std::exception_ptr e, util::Result<Json> r) {
            // Rethrows anything the coroutine threw so the test fails loudly rather than reading
            // an empty out.
            if (e) std::rethrow_exception(e);
            out = std::move(r);
        });
        io_.restart();
        io_.run();
        // run() returns only once no work is left, by which time the completion handler has filled
        // out.
        return *out;
    }

    // Every line the client wrote so far.
    std::vector<std::string> sent() {
        ::shutdown(peer_, SHUT_RD);
        // MSG_DONTWAIT drains only what is already buffered instead of waiting for more.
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
    // io_ serves only the Loop client; exactly one of conn_ and quick_ is set by the constructor.
    boost::asio::io_context io_;
    std::optional<local::LocalConn> conn_;
    std::optional<local::QuickConn> quick_;
    int peer_ = -1;
};

// Each TEST_P below runs once per client kind listed in INSTANTIATE_TEST_SUITE_P.
class LocalCall : public ::testing::TestWithParam<ClientKind> {};

}  // namespace

// Object arguments keep their keys and order, with "op" and "v" overwritten in place and "id"
// added. For {"op":"old","a":1,"v":9} that gives {"op":"hello","a":1,"v":2,"id":2}. Null or array
// arguments are dropped, leaving v, id, op.
TEST(LocalRequest, KeyOrderAndNonObjectArguments) {
    EXPECT_EQ(util::dump(local::build_request("status", nullptr, 1)), R"({"v":2,"id":1,"op":"status"})");
    EXPECT_EQ(util::dump(local::build_request("x", Json::array({1}), 3)), R"({"v":2,"id":3,"op":"x"})");
    auto args = *util::parse_json(R"({"op":"old","a":1,"v":9})");
    EXPECT_EQ(util::dump(local::build_request("hello", args, 2)), R"({"op":"hello","a":1,"v":2,"id":2})");
}

// All replies are written up front. The first call takes id 1. The second, with id 2, must pass
// over an event, a non-object line, and the ids 2.0, "2" and 3. It accepts only the integer 2,
// whose line ends in CRLF.
TEST_P(LocalCall, NumbersRequestsAndSkipsEventsAndOtherIds) {
    FakeResident resident(GetParam());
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

// A string message is returned even when empty. Otherwise a reply whose ok isn't boolean true gets
// the generic refusal. An unparsable or empty line reads as unreadable, and the line with a \xff
// byte reads as the process having gone away.
TEST_P(LocalCall, RefusalsBecomeTheirMessage) {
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
        FakeResident resident(GetParam());
        resident.says(std::string(c.reply) + "\n");
        auto reply = resident.call("pause", nullptr);
        ASSERT_FALSE(reply) << c.reply;
        EXPECT_EQ(reply.error(), c.error) << c.reply;
    }
}

// A raw call returns a refusal as a successful result so the caller can inspect its fields.
TEST_P(LocalCall, RawCallReturnsTheRefusalObject) {
    FakeResident resident(GetParam());
    resident.says(R"({"ok":false,"error":"not_found","message":"gone","v":2,"id":1})" "\n");
    auto reply = resident.call("hold", nullptr, /*raw=*/true);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(util::json_str(*reply, "error"), "not_found");
}

// An event and then end of input: nothing answered the request, so the call fails.
TEST_P(LocalCall, EndOfInputWhileWaiting) {
    FakeResident resident(GetParam());
    resident.says(R"({"event":"notice"})" "\n");
    resident.hangs_up();
    auto reply = resident.call("status", nullptr);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "The Quillmere process went away.");
}

// A 100000-byte reply with no final line feed is still read whole once input ends.
TEST_P(LocalCall, LongReplyAndFinalLineWithoutLineFeed) {
    FakeResident resident(GetParam());
    const std::string big(100000, 'x');
    resident.says(R"({"ok":true,"big":")" + big + R"(","id":1})");
    resident.hangs_up();
    auto reply = resident.call("log", nullptr);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(util::json_str(*reply, "big"), big);
}

// The name generator labels the instances Loop and Quick.
INSTANTIATE_TEST_SUITE_P(BothClients, LocalCall, ::testing::Values(ClientKind::Loop, ClientKind::Quick),
                         [](const auto& info) { return info.param == ClientKind::Loop ? "Loop" : "Quick"; });

// The reply arrives in two writes 20ms apart, and the blocking client must join the pieces. The
// second call gets nothing and runs into its 50ms deadline, an absolute steady_clock time.
TEST(QuickCall, WaitsForAReplyInPiecesAndGivesUpAtTheDeadline) {
    using namespace std::chrono_literals;
    FakeResident resident(ClientKind::Quick);
    std::thread later([&] {
        std::this_thread::sleep_for(20ms);
        resident.says(R"({"ok":true,"n":)");
        std::this_thread::sleep_for(20ms);
        resident.says(R"(1,"id":1})" "\n");
    });
    auto reply = resident.call("log", nullptr);
    later.join();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(util::dump(*reply), R"({"ok":true,"n":1,"id":1})");

    auto silence = resident.call("log", nullptr, false, std::chrono::steady_clock::now() + 50ms);
    ASSERT_FALSE(silence);
    EXPECT_EQ(silence.error(), "The Quillmere process did not answer in time.");
}

TEST(LocalCallLimit, AReplyThatDoesNotComeInTimeEndsTheCall) {
    // On a strand the limit ends the socket's waits itself; elsewhere the
    // exchange races a timer. Either way nothing said and half a line said
    // end the same.
    testing_support::ScopedEnv limit("QUILLMERE_REPLY_LIMIT_MS", "100");
    struct Case { bool on_strand; const char* said; };
    // Each strand setting is tried with silence and with a partial line lacking its line feed.
    const Case cases[] = {{true, ""}, {true, R"({"ok":true,"v":2,"id")"}, {false, ""}, {false, R"({"ok":true,"v":2,"id")"}};
    for (const auto& c : cases) {
        FakeResident resident;
        resident.on_strand = c.on_strand;
        resident.says(c.said);
        auto reply = resident.call("status", nullptr);
        ASSERT_FALSE(reply) << c.on_strand << " " << c.said;
        EXPECT_EQ(reply.error(), "The Quillmere process did not answer in time.") << c.on_strand << " " << c.said;
    }
    // A reply in time on a strand: the limit's timer leaves the call alone.
    FakeResident resident;
    resident.on_strand = true;
    resident.says(R"({"ok":true,"v":2,"id":1})" "\n");
    auto reply = resident.call("status", nullptr);
    EXPECT_TRUE(reply) << reply.error();
}
