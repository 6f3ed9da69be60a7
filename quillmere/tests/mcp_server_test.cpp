// `quillmere mcp` as the real program on pipes: the JSON-RPC edge cases of
// its loop, line by line; and, in process, its connection to the resident
// against the scripted stand-in.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "local/wire.h"
#include "mcp/resident_call.h"
#include "mcp/server.h"
#include "resident/service/service_request.h"
#include "support/fake_resident.h"
#include "support/fake_service.h"
#include "support/json_text.h"
#include "support/resident_process.h"
#include "support/run_async.h"
#include "support/run_program.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "util/build_config.h"

namespace fs = std::filesystem;
using namespace testing_support;
using util::Json;

namespace {

// Tests `quillmere mcp` in two ways. run_mcp launches the real program on a given stdin, and the
// McpLines tests compare its stdout reply by reply. McpResidentCall instead builds the server in
// process with mcp::new_server and runs resident_call or handle_message through run_async against
// a FakeResident on the home's socket. lines_of, replies_by_id and tool_call split raw output and
// build request lines. run_on wraps every in-process task in then_disconnect, so the resident
// connection is dropped before its run time ends. info is the serverInfo JSON that replies must
// match byte for byte.
const std::string info = fmt::format(R"({{"name":"quillmere","title":"Quillmere","version":"{}"}})", util::build::version);
// A params fragment naming the per-request protocol version in _meta; as the cases show, a request
// carrying it needs no initialize first.
const std::string per_request_meta = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"})";

// The real `quillmere mcp` on the given input, outside any Claude Code session.
ProgramResult run_mcp(std::string input, std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    // The caller's pairs are appended after these defaults.
    ProgramRun run{.args = {"mcp"}, .input = std::move(input)};
    run.env = {{"QUILLMERE_TOKEN_STORE", "file"},
               {"QUILLMERE_TEAM", std::nullopt},
               {"CLAUDE_CODE_SESSION_ID", std::nullopt},
               {"CLAUDECODE", std::nullopt}};
    run.env.insert(run.env.end(), env.begin(), env.end());
    return run_program(run);
}

// The output's lines, each a reply.
std::vector<std::string> lines_of(const std::string& out) {
    // Splits on '\n' only and drops any text after the last one; for "a\nb" it returns {"a"} with
    // start at 2, not 3, so the check below fails.
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(out.substr(start, end - start));
    }
    EXPECT_EQ(start, out.size()) << "a reply without its line end";
    return lines;
}

// The replies by their whole-number ids.
std::map<int, Json> replies_by_id(const std::string& out) {
    // A later reply with the same id replaces an earlier one, and every reply must have a
    // whole-number id.
    std::map<int, Json> replies;
    for (const std::string& line : lines_of(out)) {
        const Json reply = parse(line);
        replies[reply["id"].get<int>()] = reply;
    }
    return replies;
}

// One tools/call request as a compact JSON line ending in '\n', ready to join with others.
std::string tool_call(int id, const std::string& tool, const Json& arguments) {
    return util::dump(Json{{"jsonrpc", "2.0"},
                           {"id", id},
                           {"method", "tools/call"},
                           {"params", {{"name", tool}, {"arguments", arguments}}}}) +
           "\n";
}

class McpLines : public ::testing::Test {
protected:
    void SetUp() override {
        resident = std::make_unique<Program>(home.path(), resident_options({.env = {{"QUILLMERE_SERVICE", service.url()}}}));
        ASSERT_TRUE(Client::connect(socket_in(home.path())).has_value());
    }
    void TearDown() override { stop_resident(home.path()); }

    // Each call starts a new mcp process with the fixture's service URL.
    ProgramResult mcp(std::string input) const {
        return run_mcp(std::move(input), {{"QUILLMERE_SERVICE", service.url()}});
    }

    TempHome home;
    FakeService service;
    std::unique_ptr<Program> resident;
};

TEST_F(McpLines, EachLineGetsItsOneReplyOrNone) {
    // The whole stdout must equal output exactly; an empty output means the line got no reply at
    // all.
    struct Case {
        std::string input;
        std::string output;
    };
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    const std::string pong = R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n";
    // Non-objects, batches, requests with id null and notifications get no reply; only unparsable
    // text gets a Parse error with id null; blank lines are skipped and a CR before the line end
    // is dropped; ids of any JSON type are echoed as sent; a per-request ping gets resultType and
    // serverInfo under _meta, while another version named in _meta is refused with the supported
    // list.
    const std::vector<Case> cases = {
        {"{}\n", ""},
        {"[1,2]\n", ""},
        {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])" "\n", ""},
        {"\"ping\"\n", ""},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})" "\n", ""},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n", ""},
        {R"({"id":null,"method":"ping","params":{)" + per_request_meta + "}}\n", ""},
        {"not json\n", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})" "\n"},
        {"\r\n" + ping + "\n", pong},
        {"   \n" + ping + "\n", pong},
        {ping + "\r\n", pong},
        {ping, pong},  // a last line without "\n"
        {"\xff\n" + ping + "\n", ""},  // not UTF-8: the input ends there
        {R"({"jsonrpc":"2.0","id":7,"method":"ping"})" "\n", R"({"jsonrpc":"2.0","id":7,"result":{}})" "\n"},
        {R"({"id":"abc","method":"ping"})" "\n", R"({"jsonrpc":"2.0","id":"abc","result":{}})" "\n"},
        {R"({"id":{"x":1},"method":"ping"})" "\n", R"({"jsonrpc":"2.0","id":{"x":1},"result":{}})" "\n"},
        {R"({"id":2,"method":"ping","params":{)" + per_request_meta + "}}\n",
         R"({"jsonrpc":"2.0","id":2,"result":{"resultType":"complete","_meta":{"io.modelcontextprotocol/serverInfo":)" +
             info + "}}}\n"},
        {R"({"id":3,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-11-25"}}})" "\n",
         R"({"jsonrpc":"2.0","id":3,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"supported":["2026-07-28"],"requested":"2025-11-25"}}})" "\n"},
        {R"({"id":4,"method":"initialize","params":{)" + per_request_meta + "}}\n",
         R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"initialize is not part of 2026-07-28"}})" "\n"},
        {R"({"id":5,"method":"tools/cal"})" "\n",
         R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Method not found: tools/cal"}})" "\n"},
        {R"({"id":6,"method":7})" "\n",
         R"({"jsonrpc":"2.0","id":6,"error":{"code":-32601,"message":"Method not found: "}})" "\n"},
        {R"({"id":8,"method":"tools/call","params":{"name":"nope"}})" "\n",
         R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"Unknown tool: nope"}})" "\n"},
        {R"({"id":9,"method":"tools/call","params":{"name":"quillmere_list","arguments":[1]}})" "\n",
         fmt::format(R"({{"jsonrpc":"2.0","id":9,"result":{{"content":[{{"type":"text","text":{}}}],"isError":true}}}})" "\n",
                     util::dump(resident::not_signed_in("personal")["message"]))},
    };
    // Each case gets its own process, so nothing from one case carries into the next.
    for (const Case& c : cases) {
        const ProgramResult run = mcp(c.input);
        EXPECT_EQ(run.code, 0) << c.input << run.err;
        EXPECT_EQ(run.out, c.output) << c.input;
    }
}

TEST_F(McpLines, PerRequestListsAndDiscovery) {
    const ProgramResult run = mcp(
        R"({"id":1,"method":"tools/list","params":{)" + per_request_meta + "}}\n" +
        R"({"id":2,"method":"server/discover"})" "\n" +
        R"({"id":3,"method":"server/discover","params":{)" + per_request_meta + "}}\n" +
        R"({"id":4,"method":"tools/list"})" "\n");
    ASSERT_EQ(run.code, 0) << run.err;
    // Parsing and dumping each line again must give the same text, so replies are written compact.
    for (const std::string& line : lines_of(run.out)) EXPECT_EQ(util::dump(parse(line)), line);  // compact
    std::map<int, Json> replies = replies_by_id(run.out);
    ASSERT_EQ(replies.size(), 4u) << run.out;
    // Only the per-request tools/list (id 1) carries ttlMs, cacheScope, resultType and _meta; the
    // plain one (id 4) has just tools. 3600000 ms is one hour.
    EXPECT_EQ(keys_of(replies[1]["result"]),
              (std::vector<std::string>{"tools", "ttlMs", "cacheScope", "resultType", "_meta"}));
    EXPECT_EQ(replies[1]["result"]["tools"].size(), 10u);
    EXPECT_EQ(replies[1]["result"]["ttlMs"], 3600000);
    EXPECT_EQ(keys_of(replies[4]["result"]), (std::vector<std::string>{"tools"}));
    // server/discover gives the same shape with or without the per-request _meta.
    for (int id : {2, 3}) {
        const Json& result = replies[id]["result"];
        EXPECT_EQ(keys_of(result), (std::vector<std::string>{"supportedVersions", "capabilities", "instructions", "ttlMs",
                                                             "cacheScope", "resultType", "_meta"}));
        EXPECT_EQ(util::dump(result["supportedVersions"]), R"(["2026-07-28","2025-11-25","2025-06-18","2025-03-26"])");
        EXPECT_EQ(util::dump(result["capabilities"]), R"({"tools":{}})");
        EXPECT_TRUE(result["instructions"].get<std::string>().starts_with(
            "This connection is Personal. Personal isn't signed in on this computer: run npx -y "
            "@dovralin/quillmere login. Quillmere wakes this session"));
        EXPECT_EQ(util::dump(result["_meta"]), R"({"io.modelcontextprotocol/serverInfo":)" + info + "}");
    }
}

TEST_F(McpLines, ManyRequestsTogetherEachAnsweredOnAWholeLine) {
    std::string input;
    // 300 requests alternate, odd ids a ping and even ids a tools/list, and all of them are on
    // stdin from the start.
    for (int id = 1; id <= 300; ++id) {
        input += id % 2 == 0 ? fmt::format(R"({{"id":{},"method":"tools/list"}})" "\n", id)
                             : fmt::format(R"({{"id":{},"method":"ping"}})" "\n", id);
    }
    const ProgramResult run = mcp(input);
    ASSERT_EQ(run.code, 0) << run.err;
    // Replies can come in any order, so the ids go into a set; a size of 300 shows every id was
    // answered.
    std::set<int> ids;
    std::size_t start = 0;
    for (std::size_t end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1) {
        const Json reply = parse(run.out.substr(start, end - start));
        ids.insert(reply["id"].get<int>());
        EXPECT_EQ(reply["result"].is_object(), true);
    }
    EXPECT_EQ(ids.size(), 300u);
    // start must reach the end, so no reply was cut short or left without its newline.
    EXPECT_EQ(start, run.out.size());
}

TEST_F(McpLines, ALineLongerThanTheLimitIsAnsweredAndSkippedAndTheNextServed) {
    // 8 * 1024 * 1024 = 8388608 bytes, counted without the LF or CR LF that ends the line.
    constexpr std::size_t limit = 8 * 1024 * 1024;
    const std::string too_long =
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"The message is longer than 8 MiB, the most )"
        R"(this server reads in one line; it was skipped."}})";
    const std::string pong_1 = R"({"jsonrpc":"2.0","id":1,"result":{}})";
    const std::string pong_2 = R"({"jsonrpc":"2.0","id":2,"result":{}})";
    const std::string ping_2 = R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n";
    // A ping of id 1, filled with blanks to the length.
    auto ping_1 = [](std::size_t length) {
        std::string line = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
        line.append(length - line.size(), ' ');
        return line;
    };
    struct Case {
        std::string what;
        std::string input;
        std::multiset<std::string> replies;  // in the order they finish
    };
    // Exactly limit bytes followed by LF or CR LF are served, limit + 1 bytes get too_long with id
    // null, and even three times the limit is read past so the next ping is answered. At the end
    // of input, a trailing CR with no LF counts toward the length, so limit bytes plus "\r" is
    // refused.
    const std::vector<Case> cases = {
        {"at the limit", ping_1(limit) + "\n" + ping_2, {pong_1, pong_2}},
        {"at the limit, ended by CR LF", ping_1(limit) + "\r\n" + ping_2, {pong_1, pong_2}},
        {"one byte past it", ping_1(limit + 1) + "\n" + ping_2, {too_long, pong_2}},
        {"one byte past it, ended by CR LF", ping_1(limit + 1) + "\r\n" + ping_2, {too_long, pong_2}},
        {"streamed far past it", ping_1(3 * limit) + "\r\n" + ping_2, {too_long, pong_2}},
        {"past it at the end of input", ping_2 + ping_1(limit + 1), {pong_2, too_long}},
        // With no line feed after it, a final CR is the line's own.
        {"at the limit at the end of input", ping_2 + ping_1(limit), {pong_2, pong_1}},
        {"at the limit and a CR at the end of input", ping_2 + ping_1(limit) + "\r", {pong_2, too_long}},
    };
    for (const Case& c : cases) {
        const ProgramResult run = mcp(c.input);
        EXPECT_EQ(run.code, 0) << c.what << run.err;
        const std::vector<std::string> lines = lines_of(run.out);
        // Compared as multisets, so the order of the replies does not matter.
        EXPECT_EQ(std::multiset<std::string>(lines.begin(), lines.end()), c.replies) << c.what;
    }
}

TEST_F(McpLines, AnArgumentTooLongForTheResidentIsRefusedBeforeItIsSent) {
    // With the rest of the request, past the longest line the resident reads.
    const std::string big(local::request_line_limit, 'a');
    struct Case {
        std::string tool;
        Json arguments;
        std::string argument;  // the one named
    };
    // Each tool gets one oversized string in a different field, and its reply must name that
    // field.
    const std::vector<Case> cases = {
        {"quillmere_wait", {{"types", {"push"}}, {"why", big}, {"hours", 2}}, "why"},
        {"quillmere_trigger_create", {{"name", "Fix CI"}, {"prompt", big}}, "prompt"},
        {"quillmere_event_types", {{"platform", big}}, "platform"},
    };
    std::string input;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        input += tool_call(static_cast<int>(i) + 1, cases[i].tool, cases[i].arguments);
    }
    // Id 9 is an ordinary call sent after the three oversized ones.
    input += tool_call(9, "quillmere_list", Json::object());
    const ProgramResult run = mcp(input);
    ASSERT_EQ(run.code, 0) << run.err;
    std::map<int, Json> replies = replies_by_id(run.out);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Json& result = replies[static_cast<int>(i) + 1]["result"];
        EXPECT_EQ(result["content"][0]["text"],
                  fmt::format("The argument `{}` is too long: the Quillmere process takes requests of at most 1 MiB.",
                              cases[i].argument))
            << cases[i].tool;
        EXPECT_EQ(result["isError"], true);
    }
    // The resident, which never saw them, answers on the same connection.
    EXPECT_EQ(replies[9]["result"]["content"][0]["text"], resident::not_signed_in("personal")["message"]);
}

// The real mcp runs against a FakeResident that stays silent for one op, with the reply limit set
// to 300 ms so the timeout comes quickly.
TEST(McpReplyLimit, ACallNotAnsweredInTimeIsNeverSentAgain) {
    TempHome home;
    struct Case {
        std::string tool;
        Json arguments;
        std::string op;  // the op the resident never answers
    };
    const std::vector<Case> cases = {
        {"quillmere_wait", {{"types", {"push"}}}, "subscribe"},
        {"quillmere_trigger_cancel", {{"id", "g1"}}, "trigger_cancel"},
    };
    for (const Case& c : cases) {
        // Built inside the loop, so each case starts with a new fake and its own request log.
        FakeResident fake(socket_in(home.path()), [&](const FakeLocalRequest& request) {
            if (request.request["op"] == c.op) return FakeReply::silent();
            // Any other op gets ok with an empty subscriptions list, which quillmere_list shows as
            // "No waits or subscriptions.".
            return FakeReply::with({{"ok", true}, {"status", 200}, {"body", {{"subscriptions", Json::array()}}}});
        });
        const std::string input = tool_call(1, c.tool, c.arguments) + tool_call(2, "quillmere_list", Json::object());
        const ProgramResult run = run_mcp(input, {{"QUILLMERE_REPLY_LIMIT_MS", "300"}});
        ASSERT_EQ(run.code, 0) << run.err;
        std::map<int, Json> replies = replies_by_id(run.out);
        EXPECT_EQ(replies[1]["result"]["content"][0]["text"], "The Quillmere process did not answer in time.")
            << c.tool;
        EXPECT_EQ(replies[1]["result"]["isError"], true);
        // Another call is still made, on a connection of its own when it comes second.
        EXPECT_EQ(replies[2]["result"]["content"][0]["text"], "No waits or subscriptions.") << c.tool;
        std::size_t sent = 0;
        // Counts requests for the silent op across all connections; exactly one means the
        // timed-out call was not sent again.
        for (const FakeLocalRequest& request : fake.requests()) sent += request.request["op"] == c.op ? 1 : 0;
        EXPECT_EQ(sent, 1u) << c.tool;
    }
}

// Awaits the task, then closes the server's connection to the resident: the
// socket belongs to the run time the task ran on and must not outlive it.
template <class T>
boost::asio::awaitable<T> then_disconnect(mcp::McpServer& server, boost::asio::awaitable<T> task) {
    T value = co_await std::move(task);
    // The reset runs inside the coroutine, still on the run time that owns the socket.
    server.resident.reset();
    co_return value;
}

// The in-process server against the scripted resident.
class McpResidentCall : public ::testing::Test {
protected:
    // Each call makes a new server, so no test shares a connection with another.
    static std::shared_ptr<mcp::McpServer> server(std::string team = "personal") {
        auto made = mcp::new_server(std::move(team));
        made->start.program = QUILLMERE_BIN;
        return made;
    }

    template <class T>
    static T run_on(mcp::McpServer& server, boost::asio::awaitable<T> task) {
        // Every in-process task passes through then_disconnect, so the socket is closed before
        // run_async returns.
        return run_async(then_disconnect(server, std::move(task)));
    }

    // One resident_call with an empty object as arguments, run to completion.
    static util::Result<Json> call(mcp::McpServer& server, std::string op) {
        return run_on(server, mcp::resident_call(server, op, Json::object()));
    }

    TempHome home;
};

// The calls in order on one run time (the connection lives on it), with
// `between` run after the first `before` of them.
boost::asio::awaitable<std::vector<util::Result<Json>>> calls_in_order(mcp::McpServer& server,
                                                                      std::vector<std::string> ops, std::size_t before,
                                                                      std::function<void()> between) {
    std::vector<util::Result<Json>> replies;
    for (const std::string& op : ops) {
        // replies.size() counts the finished calls, so between runs once, just before the op at
        // index before; with before 3 it runs ahead of the fourth op.
        if (replies.size() == before) between();
        util::Result<Json> reply = co_await mcp::resident_call(server, op, Json::object());
        replies.push_back(std::move(reply));
    }
    co_return replies;
}

TEST_F(McpResidentCall, OneConnectionMatchedByIdAndMadeAgainWhenLost) {
    // Each request gets two lines, a stray reply with id 99 and then the real one echoing the
    // request's id and op; resident_call must match by id and skip the stray.
    auto answer = [](const FakeLocalRequest& request) {
        const Json id = request.request["id"];
        // A stray line with another id comes first.
        return FakeReply::raw({R"({"id":99,"v":2,"ok":true,"stray":true})",
                               util::dump(Json{{"id", id}, {"v", 2}, {"ok", true}, {"op", request.request["op"]}})});
    };
    auto fake = std::make_unique<FakeResident>(socket_in(home.path()), answer);
    std::vector<FakeLocalRequest> first_requests;
    std::vector<std::string> first_lines;
    auto s = server();
    // Another resident in its place after three calls: the next call reconnects and counts from 1 again.
    const std::vector<util::Result<Json>> replies =
        run_on(*s, calls_in_order(*s, {"status", "triggers", "status", "status"}, 3, [&] {
            first_requests = fake->requests();
            first_lines = fake->lines();
            fake->stop();
            fake = std::make_unique<FakeResident>(socket_in(home.path()), answer);
        }));
    ASSERT_EQ(replies.size(), 4u);
    for (const auto& reply : replies) {
        ASSERT_TRUE(reply.has_value()) << reply.error();
        // No result may be the stray line.
        EXPECT_FALSE(reply->contains("stray"));
    }
    EXPECT_EQ((*replies[1])["op"], "triggers");
    std::vector<std::string> seen;
    for (const FakeLocalRequest& request : first_requests) {
        EXPECT_EQ(request.connection, 1u);
        seen.push_back(fmt::format("{} {}", request.request["id"].get<int>(), request.request["op"].get<std::string>()));
    }
    // On the first connection, hello took id 1 and the three calls took 2, 3 and 4.
    EXPECT_EQ(seen, (std::vector<std::string>{"2 status", "3 triggers", "4 status"}));
    EXPECT_EQ(parse(first_lines.front())["op"], "hello");
    EXPECT_EQ(parse(first_lines.front())["id"], 1);

    // The second fake sees its own hello with id 1 and the fourth call with id 2, so ids start
    // over on a new connection.
    const std::vector<std::string> lines = fake->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(parse(lines[0])["op"], "hello");
    EXPECT_EQ(parse(lines[0])["id"], 1);
    EXPECT_EQ(parse(lines[1])["id"], 2);
}

TEST_F(McpResidentCall, AResidentThatClosesOnEveryRequestIsTriedTwice) {
    // Every request is met by closing the connection.
    FakeResident fake(socket_in(home.path()), [](const FakeLocalRequest&) { return FakeReply::close(); });
    auto s = server();
    const util::Result<Json> reply = call(*s, "status");
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), "The Quillmere process could not be reached.");
    const std::vector<FakeLocalRequest> requests = fake.requests();
    // Exactly two attempts, each on its own connection, before the error is returned.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].connection, 1u);
    EXPECT_EQ(requests[1].connection, 2u);
}

TEST_F(McpResidentCall, NoResidentAndNoneStartableFailsAtOnce) {
    // A plain file sits where QUILLMERE_HOME needs a directory, so nothing can be made below it.
    write_file(home.file("file"), "");
    ScopedEnv below_a_file("QUILLMERE_HOME", home.file("file").string() + "/home");
    auto s = server();
    const util::Result<Json> reply = call(*s, "status");
    ASSERT_FALSE(reply.has_value());
    // The error must carry the system's "Not a directory" text, not the generic
    // could-not-be-reached message.
    EXPECT_NE(reply.error(), "The Quillmere process could not be reached.");
    EXPECT_NE(reply.error().find("Not a directory"), std::string::npos) << reply.error();
}

TEST_F(McpResidentCall, AnUnreachableResidentGivesTheFallbackHintAndIsAskedAgain) {
    // Atomic because the FakeResident reads it while the test sets it.
    std::atomic<bool> answer_status{false};
    FakeResident fake(socket_in(home.path()), [&](const FakeLocalRequest& request) {
        if (!answer_status) return FakeReply::close();
        Json reply = {{"id", request.request["id"]}, {"ok", true}, {"spaces", Json::array()}};
        return FakeReply::with(reply);
    });
    // Team acme, and the status reply lists no spaces, so the instructions use the bare team id.
    auto s = server("acme");
    const std::string initialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})";
    // handle_message takes one raw JSON-RPC line and gives an optional reply.
    auto instructions = [&] {
        const std::optional<Json> reply = run_on(*s, mcp::handle_message(*s, initialize));
        EXPECT_EQ((*reply)["result"]["protocolVersion"], "2025-06-18");
        return (*reply)["result"]["instructions"].get<std::string>();
    };
    EXPECT_TRUE(instructions().starts_with("This connection is team acme. Quillmere wakes"));
    // The first initialize met a resident that closed every connection, so its text is the
    // fallback; asked records how many requests it had seen by then.
    const std::size_t asked = fake.requests().size();
    answer_status = true;
    EXPECT_TRUE(instructions().starts_with("This connection is team acme. Quillmere wakes"));
    // Once status answers, the next initialize asks the resident again instead of reusing the
    // failure.
    EXPECT_GT(fake.requests().size(), asked);
    const std::size_t kept = fake.requests().size();
    instructions();
    EXPECT_EQ(fake.requests().size(), kept);  // kept once the resident answered
}

}  // namespace
