// The resident as a whole: the real program in a temporary data folder,
// reached over its real socket.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <set>

#include "resident/local/ops.h"
#include "support/fake_rest.h"
#include "support/fake_service.h"
#include "support/json_text.h"
#include "support/resident_process.h"
#include "support/signed_in.h"
#include "support/temp_home.h"
#include "util/json.h"

using namespace testing_support;
using util::Json;

namespace {

// Keeps all permission bits, setuid, setgid and sticky included; 0 when stat fails, so a missing
// file never compares equal to 0600.
unsigned mode_of(const std::filesystem::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// A state file that fails to parse gives a null Json, so key lookups on it find nothing.
Json state_file(const TempHome& home) {
    return util::parse_json(read_file(home.file("state.json"))).value_or(nullptr);
}

// Each test gets its own temporary home, so the resident's socket, lock, log and state.json start
// empty unless a test writes them first.
class Resident : public ::testing::Test {
protected:
    // Starts a resident and waits until it accepts connections.
    std::unique_ptr<Program> start(const ResidentOptions& options = {}) {
        // The connect attempt is the wait; a failure only records an expectation, so the caller
        // still gets the Program and owns the process.
        auto program = std::make_unique<Program>(home.path(), resident_options(options));
        EXPECT_TRUE(Client::connect(socket_in(home.path()))) << "the resident did not listen";
        return program;
    }

    // Throws rather than returning an empty value, so tests can use the client directly inside
    // expressions.
    Client connect() {
        auto client = Client::connect(socket_in(home.path()));
        if (!client) throw std::runtime_error("no resident to connect to");
        return std::move(*client);
    }

    // The reply to one request on a new connection.
    Json ask(const Json& request) {
        auto client = connect();
        return client.request(request);
    }

    TempHome home;
};

TEST_F(Resident, HelloReplyListsItsKeysInOrder) {
    auto resident = start();
    auto client = connect();
    // Keys are compared by their order in the reply, not just by which are present.
    const Json reply = client.request({{"version", "0.6.9"}, {"protocol", 2}, {"v", 2}, {"id", 1}, {"op", "hello"}});
    const std::vector<std::string> expected = {"ok",     "version", "protocol", "accepts", "pid", "stay", "exe",
                                               "binary", "stale",   "build",    "store",   "v",   "id"};
    EXPECT_EQ(keys_of(reply), expected);
    EXPECT_EQ(util::dump(reply["accepts"]), "[1,2]");
    EXPECT_EQ(reply["pid"], Json(resident->pid()));
    EXPECT_EQ(reply["exe"], Json(std::filesystem::canonical(QUILLMERE_BIN).string()));
    EXPECT_TRUE(reply["binary"].is_string());
    // The nine values are joined into one string so that a single check covers true, "0.6.9", 2,
    // false, false, "release", "file", 2 and 1 in that order.
    EXPECT_EQ(util::dump(reply["ok"]) + util::dump(reply["version"]) + util::dump(reply["protocol"]) +
                  util::dump(reply["stay"]) + util::dump(reply["stale"]) + util::dump(reply["build"]) +
                  util::dump(reply["store"]) + util::dump(reply["v"]) + util::dump(reply["id"]),
              R"(true"0.6.9"2falsefalse"release""file"21)");
}

TEST_F(Resident, AnswersTheSimpleOpsAndRefusesUnknownOnes) {
    auto resident = start();
    auto client = connect();
    struct Case { std::string line; std::string reply; };
    // The id is echoed whatever its JSON type, and it is null when absent or when the line is not
    // an object. Op names match only in their exact case; a non-string op, an array, non-JSON and
    // an empty line all report an empty op name. A "paused" that is not a boolean still pauses,
    // and "on":0 turns the courier on, so only false turns it off.
    const Case cases[] = {
        {R"({"op":"PAUSE","id":1})", R"({"ok":false,"message":"unknown op PAUSE","v":2,"id":1})"},
        {R"({"op":"paus"})", R"({"ok":false,"message":"unknown op paus","v":2,"id":null})"},
        {R"({"id":3})", R"({"ok":false,"message":"unknown op ","v":2,"id":3})"},
        {R"({"op":"done","id":"d"})", R"({"ok":false,"message":"unknown op done","v":2,"id":"d"})"},
        {R"({"op":7,"id":[1]})", R"({"ok":false,"message":"unknown op ","v":2,"id":[1]})"},
        {R"(["hello"])", R"({"ok":false,"message":"unknown op ","v":2,"id":null})"},
        {"not json", R"({"ok":false,"message":"unknown op ","v":2,"id":null})"},
        {"", R"({"ok":false,"message":"unknown op ","v":2,"id":null})"},
        {R"({"op":"pause","paused":"no","by":5,"id":8})", R"({"ok":true,"paused":true,"v":2,"id":8})"},
        {R"({"op":"courier","on":0,"id":9})", R"({"ok":true,"on":true,"v":2,"id":9})"},
        {R"({"op":"courier","on":false,"by":"","id":10})", R"({"ok":true,"on":false,"v":2,"id":10})"},
        {R"({"op":"dismiss","id":11})", R"({"ok":true,"dismissed":0,"v":2,"id":11})"},
        // A stream's reply opens with "v" and "id"; a wait in no signed-in space ends at once.
        {R"({"op":"wait","id":12})",
         R"({"v":2,"id":12,"ok":true,"items":[],"ended":"gone","message":"The connection to this team ended: "})"},
        {R"({"op":"subscribe","id":13})",
         R"x({"ok":false,"error":"not_signed_in","message":"Not signed in to Quillmere for your Personal space on this )x"
         R"x(computer. Run: quillmere login (or npx -y @dovralin/quillmere login)","v":2,"id":13})x"},
    };
    // Every case goes over one connection, so none of the refused lines closes it.
    for (const auto& c : cases) {
        ASSERT_TRUE(client.send_bytes(c.line + "\n"));
        EXPECT_EQ(client.read_line().value_or("(nothing)"), c.reply) << c.line;
    }

    const Json state = state_file(home);
    // The "by" of 5 in the request is not what gets recorded; the record says "this computer".
    EXPECT_EQ(util::json_str(state["paused"], "by"), "this computer");
    EXPECT_TRUE(state["paused"]["at"].is_number_unsigned());
    // The courier's empty "by" is kept as an empty string.
    EXPECT_EQ(util::dump(state["courierOff"]["by"]), R"("")");
    EXPECT_EQ(log_lines_with(home.path(), "wakes paused on this computer (deliveries are still received and kept)").size(), 1u);
    EXPECT_EQ(log_lines_with(home.path(),
                             "delivering into open Claude Code sessions: off (open sessions get their wakes from their "
                             "wait, the Stop hook or the next prompt)")
                  .size(),
              1u);
    EXPECT_EQ(log_lines_with(home.path(), "  -             delivering into open Claude Code sessions: on (a courier, "
                                          "one small model call per wake)")
                  .size(),
              1u);

    // Resuming clears "paused" in the state file and is logged once.
    const Json resumed = client.request({{"op", "pause"}, {"paused", false}, {"id", 20}});
    EXPECT_EQ(util::dump(resumed), R"({"ok":true,"paused":false,"v":2,"id":20})");
    EXPECT_TRUE(state_file(home)["paused"].is_null());
    EXPECT_EQ(log_lines_with(home.path(), "wakes resumed on this computer").size(), 1u);
}

TEST_F(Resident, EveryOpOfTheTableAnswersAsItsKindSays) {
    // Because the service answers 404, each op answers at once without going further.
    FakeService service;  // answers 404 to everything: no op reaches further
    ResidentOptions options;
    options.env = {{"QUILLMERE_SERVICE", service.url()}, {"QUILLMERE_SITE", service.url()},
                   {"QUILLMERE_NO_BROWSER", "1"}};
    auto resident = start(options);

    std::set<std::string_view> names;
    std::vector<const resident::OpEntry*> ops;
    // Every entry must be unique and have exactly one kind of handler: a reply function, a stream
    // or an answer.
    for (const auto& entry : resident::op_table()) {
        EXPECT_TRUE(names.insert(entry.name).second) << entry.name << " is in the table twice";
        EXPECT_EQ((entry.reply != nullptr) + entry.streams() + entry.answers(), 1) << entry.name << " needs exactly one handler";
        if (entry.name != "stop") ops.push_back(&entry);
    }
    ASSERT_TRUE(names.contains("stop"));
    // Asked last, since its reply ends the resident and the later ops would have nobody to answer
    // them.
    ops.push_back(resident::find_op("stop"));  // last: it ends the resident

    for (const auto* op : ops) {
        // A new connection for each op, so that one op's reply or stream does not affect the next.
        auto client = connect();
        const Json reply = client.request({{"op", op->name}, {"v", 2}, {"id", 7}});
        const auto keys = keys_of(reply);
        ASSERT_GE(keys.size(), 3u) << op->name << ": " << util::dump(reply);
        // A streaming reply opens with "v" and "id"; every other reply opens with "ok" and ends
        // with "v" and "id".
        if (op->streams()) {
            EXPECT_EQ(std::vector(keys.begin(), keys.begin() + 2), (std::vector<std::string>{"v", "id"})) << op->name;
        } else {
            EXPECT_EQ(keys.front(), "ok") << op->name;
            EXPECT_EQ(std::vector(keys.end() - 2, keys.end()), (std::vector<std::string>{"v", "id"})) << op->name;
        }
        EXPECT_EQ(reply["id"], 7) << op->name;
    }
    // Exit status 0 after the final "stop".
    EXPECT_EQ(resident->wait_exit(), 0);
}

TEST_F(Resident, StateFileIsPrivateWithItsKeysInOrder) {
    auto resident = start();
    // The pause forces the state to be saved before its mode and key order are checked.
    ASSERT_EQ(ask({{"op", "pause"}})["ok"], Json(true));
    EXPECT_EQ(mode_of(home.file("state.json")), 0600u);
    const std::vector<std::string> expected = {"version", "grants",    "subs",       "queue",     "seen", "paused",
                                               "wakelog", "attention", "courierOff", "signedOut", "store"};
    EXPECT_EQ(keys_of(state_file(home)), expected);
}

TEST_F(Resident, TakenTemporaryNamesArePassedOverAndLeftAlone) {
    auto resident = start();
    // Answered once the start-up is over (it clears what earlier runs left).
    ASSERT_EQ(ask({{"op", "hello"}})["ok"], Json(true));
    write_file(home.file("victim"), "keep");
    // Files, links and dangling links at the names the resident's saves take first.
    const auto planted = [&](int n) { return home.file("state.tmp" + std::to_string(resident->pid()) + "-" + std::to_string(n)); };
    // Three hundred names, rotating through plain files, symlinks to an existing file and dangling
    // symlinks.
    for (int n = 0; n < 300; ++n) {
        if (n % 3 == 0) write_file(planted(n), "planted");
        else if (n % 3 == 1) std::filesystem::create_symlink(home.file("victim"), planted(n));
        else std::filesystem::create_symlink(home.file("made-through-a-link"), planted(n));
    }

    EXPECT_EQ(util::dump(ask({{"op", "pause"}, {"id", 1}})), R"({"ok":true,"paused":true,"v":2,"id":1})");
    EXPECT_TRUE(state_file(home)["paused"].is_object()) << "the change is not on disk";
    // The save passed over every taken name and followed no link: the victim still holds "keep",
    // no file appeared behind a dangling link, and the planted file and link are unchanged.
    EXPECT_EQ(read_file(home.file("victim")), "keep");
    EXPECT_FALSE(std::filesystem::exists(home.file("made-through-a-link")));
    EXPECT_EQ(read_file(planted(0)), "planted");
    EXPECT_TRUE(std::filesystem::is_symlink(planted(1)));
}

TEST_F(Resident, AChangeThatCannotBeSavedIsAnsweredWithTheFailure) {
    write_file(home.file("state.json"), R"({"attention":[{"id":"a1","session":"s1"}]})");
    auto resident = start();
    // Answered once the state is loaded (the socket listens before).
    ASSERT_EQ(ask({{"op", "hello"}})["ok"], Json(true));
    // A folder that is not empty where the file goes: no write can replace it.
    std::filesystem::remove(home.file("state.json"));
    // The nested "inside" makes the folder non-empty, so the save fails with "Is a directory".
    std::filesystem::create_directories(home.file("state.json/inside"));
    // What changes nothing, while every write so far worked, has no change to lose.
    const Json unchanged[] = {
        {{"op", "pause"}, {"paused", false}},
        {{"op", "courier"}, {"on", true}},
        {{"op", "dismiss"}, {"session", "s2"}},
    };
    // Each of these matches what is already in memory: not paused, courier on, and no attention
    // entry for s2. So each is answered ok even though the disk refuses writes.
    for (const Json& request : unchanged) EXPECT_EQ(ask(request)["ok"], Json(true)) << request;
    const Json changes[] = {
        {{"op", "pause"}, {"id", 1}},
        {{"op", "courier"}, {"on", false}, {"id", 2}},
        {{"op", "dismiss"}, {"session", "s1"}, {"id", 3}},
    };
    // Each change is refused with the error and its own id, and each failed save is logged once,
    // three in all.
    for (const Json& change : changes) {
        EXPECT_EQ(util::dump(ask(change)), R"({"ok":false,"message":"Quillmere could not save the change: Is a )"
                                           R"(directory.","v":2,"id":)" + util::dump(*util::field(change, "id")) + "}");
    }
    EXPECT_EQ(log_lines_with(home.path(), "could not save the state: Is a directory").size(), 3u);

    // Once the file can be written again, so is the change.
    std::filesystem::remove_all(home.file("state.json"));
    // With the folder gone the save works again, and state.json once more has "paused" as null.
    EXPECT_EQ(ask({{"op", "pause"}, {"paused", false}, {"id", 4}})["ok"], Json(true));
    EXPECT_EQ(state_file(home)["paused"], nullptr);
}

TEST_F(Resident, ASwitchAskedAgainWhileTheDiskFailsIsNotAnsweredAsDone) {
    struct Case { Json set; Json back; std::string key; };
    // One case for each switch: the request that sets it, the request that clears it, and the
    // state key that records it.
    const Case cases[] = {
        {{{"op", "pause"}}, {{"op", "pause"}, {"paused", false}}, "paused"},
        {{{"op", "courier"}, {"on", false}}, {{"op", "courier"}, {"on", true}}, "courierOff"},
    };
    auto resident = start();
    const std::string refused =
        R"({"ok":false,"message":"Quillmere could not save the change: Is a directory.","v":2,"id":null})";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // The switch is first set and saved, so the disk holds it before the folder replaces the
        // file.
        ASSERT_EQ(ask(c.set)["ok"], Json(true));
        ASSERT_TRUE(state_file(home)[c.key].is_object());
        std::filesystem::remove(home.file("state.json"));
        std::filesystem::create_directories(home.file("state.json/inside"));

        // The second time nothing differs in memory, yet the disk still holds the switch.
        EXPECT_EQ(util::dump(ask(c.back)), refused);
        EXPECT_EQ(util::dump(ask(c.back)), refused) << "asked again";

        std::filesystem::remove_all(home.file("state.json"));
        // Once the file can be written, clearing the switch succeeds and its key is null on disk.
        EXPECT_EQ(ask(c.back)["ok"], Json(true));
        EXPECT_EQ(state_file(home)[c.key], nullptr);
    }
}

TEST_F(Resident, AnOpIsAnsweredWithTheFailureOfItsOwnChangeOnly) {
    FakeService service;
    FakeRest rest{service};
    service.route("GET", "/v1/personal/slow", [](const FakeRequest&) {
        FakeResponse answer = FakeResponse::json(200, {{"slow", true}});
        // The 1.5 s delay keeps the api request open while the pause on another connection fails
        // to save.
        answer.delay = 1500ms;
        return answer;
    });
    auto resident = start({.env = {{"QUILLMERE_SERVICE", service.url()}, {"QUILLMERE_SITE", service.url()}}});
    ASSERT_EQ(adopt_space(home.path(), "personal", "Ada", rest.issue_token("personal"), service.url())["ok"],
              Json(true));
    std::filesystem::remove(home.file("state.json"));
    std::filesystem::create_directories(home.file("state.json/inside"));

    // A service call that changes nothing here, still waiting for its answer
    // while another connection's change fails to be saved.
    auto api = connect();
    ASSERT_TRUE(api.send_bytes(util::dump(Json{{"op", "api"}, {"method", "GET"}, {"path", "/slow"}, {"id", 1}}) + "\n"));
    // Waits until the service has seen the slow request, so it is certainly in flight when the
    // pause fails.
    ASSERT_TRUE(wait_until([&] {
        const auto requests = service.requests();
        return std::ranges::any_of(requests, [](const FakeRequest& r) { return r.path == "/v1/personal/slow"; });
    }));
    EXPECT_EQ(util::dump(ask({{"op", "pause"}, {"id", 2}})),
              R"({"ok":false,"message":"Quillmere could not save the change: Is a directory.","v":2,"id":2})");
    const auto answered = api.read_line(10s);
    ASSERT_TRUE(answered);
    // The api reply is ok: another connection's save failure does not leak into it.
    EXPECT_EQ(*answered, R"({"ok":true,"space":"personal","status":200,"body":{"slow":true},"v":2,"id":1})");

    // What the service does with a trigger or subscription made elsewhere
    // changes nothing recorded here.
    rest.add_trigger("personal", {{"id", "gElsewhere1"}, {"name", "theirs"}, {"mine", true}});
    rest.add_trigger("personal", {{"id", "gElsewhere2"}, {"name", "theirs"}, {"mine", true}});
    rest.add_subscription("personal", {{"id", "wElsewhere"}, {"kind", "wait"}, {"state", "active"}, {"mine", true}});
    struct Case { Json request; std::string reply; };
    // Cancelling, pausing and resuming things made elsewhere records nothing here, so these
    // succeed while state.json is still a folder.
    const Case cases[] = {
        {{{"op", "trigger_cancel"}, {"trigger", "gElsewhere1"}, {"id", 3}},
         R"({"ok":true,"space":"personal","status":200,"v":2,"id":3})"},
        {{{"op", "trigger_pause"}, {"trigger", "gElsewhere2"}, {"paused", true}, {"id", 4}},
         R"({"ok":true,"space":"personal","status":200,"v":2,"id":4})"},
        {{{"op", "resume"}, {"sub", "wElsewhere"}, {"id", 5}}, R"({"ok":true,"space":"personal","v":2,"id":5})"},
    };
    for (const Case& c : cases) EXPECT_EQ(util::dump(ask(c.request)), c.reply);
}

TEST_F(Resident, DismissRemovesAttentionBySessionOrId) {
    write_file(home.file("state.json"),
               R"({"attention":[{"id":"a1","session":"s1"},{"id":"a2","session":"s1"},{"id":"a3","session":"s2"},)"
               R"({"id":"a4"},{"what":"x"}]})");
    auto resident = start();
    // Both entries with session s1 go, so 2.
    EXPECT_EQ(ask({{"op", "dismiss"}, {"session", "s1"}})["dismissed"], Json(2));
    // The empty session removes nothing: the entry without a session, {"what":"x"}, stays. Only a4
    // goes, by its id.
    EXPECT_EQ(ask({{"op", "dismiss"}, {"attention", "a4"}, {"session", ""}})["dismissed"], Json(1));
    // A non-string id matches nothing.
    EXPECT_EQ(ask({{"op", "dismiss"}, {"attention", 5}})["dismissed"], Json(0));
    EXPECT_EQ(util::dump(state_file(home)["attention"]), R"([{"id":"a3","session":"s2"},{"what":"x"}])");
}

TEST_F(Resident, LogListsTheLastLines) {
    // The first line ends in CRLF; "one" comes back without the carriage return.
    write_file(home.file("quillmere.log"), "one\r\ntwo\nthree\n");
    auto resident = start();
    auto client = connect();
    // A discarded Json leaves "n" out of the request.
    const auto lines = [&](const Json& n) {
        Json request = {{"op", "log"}};
        if (!n.is_discarded()) request["n"] = n;
        return client.request(request)["lines"];
    };
    // The last two lines: "three" from the file, then the resident's own start-up line appended
    // after it.
    const Json two = lines(2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0], Json("three"));
    EXPECT_NE(two[1].get<std::string>().find("resident 0.6.9 started"), std::string::npos);
    EXPECT_EQ(util::dump(lines(0)), "[]");
    // Negative, fractional, exponent, string and null values of "n" fall back to the default
    // count, which with four lines in the file returns all four, starting at "one".
    for (const char* fallback : {"-1", "2.5", "1e1", "\"1\"", "null"}) {
        const Json all = lines(*util::parse_json(fallback));
        ASSERT_EQ(all.size(), 4u) << fallback;
        EXPECT_EQ(all[0], Json("one")) << fallback;
    }
    std::filesystem::remove(home.file("quillmere.log"));
    // With no log file and no "n", the reply is an empty list.
    EXPECT_EQ(util::dump(lines(Json(Json::value_t::discarded))), "[]");
}

TEST_F(Resident, DaemonReportsNothingInstalled) {
    // The units folder is set inside the temporary home and loading is turned off, so the daemon
    // op touches nothing outside the test.
    auto resident = start({.env = {{"QUILLMERE_DAEMON_DIR", home.str() + "/units"}, {"QUILLMERE_DAEMON_NO_LOAD", "1"}}});
    // An unknown action still answers ok and reports nothing installed.
    const Json reply = ask({{"op", "daemon"}, {"action", "bogus"}, {"app", "Quillmere.app"}, {"id", 1}});
    EXPECT_EQ(reply["ok"], Json(true));
    EXPECT_EQ(reply["installed"], Json(false));
    EXPECT_EQ(keys_of(reply).front(), "ok");
    EXPECT_EQ(keys_of(reply).back(), "id");
}

TEST_F(Resident, StopAnswersThenEndsCleanly) {
    auto resident = start();
    auto client = connect();
    // The reply comes first; the connection then closes with no more data, and the resident exits
    // 0 after removing its socket and leaving state.json in place.
    ASSERT_TRUE(client.send_bytes(R"({"op":"stop","id":9})" "\n"));
    EXPECT_EQ(client.read_line().value_or(""), R"({"ok":true,"v":2,"id":9})");
    EXPECT_TRUE(client.closed_without_data());
    EXPECT_EQ(resident->wait_exit(), 0);
    EXPECT_EQ(log_lines_with(home.path(), "resident: asked to stop").size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(socket_in(home.path())));
    EXPECT_TRUE(std::filesystem::exists(home.file("state.json")));
}

TEST_F(Resident, OfTwoStartedTogetherOneServesAndTheOtherLeavesQuietly) {
    // Both start at once on the same home, so which of them wins the lock is not known in advance.
    Program first(home.path(), resident_options({}));
    Program second(home.path(), resident_options({}));
    Program* quitter = nullptr;
    // Whichever stops first is the one that quit; it must exit 0, and only the other one logs
    // "started".
    ASSERT_TRUE(wait_until([&] {
        if (!first.running()) quitter = &first;
        else if (!second.running()) quitter = &second;
        return quitter != nullptr;
    }));
    EXPECT_EQ(quitter->wait_exit(), 0);
    Program& server = quitter == &first ? second : first;
    EXPECT_TRUE(server.running());
    EXPECT_EQ(ask({{"op", "hello"}})["pid"], Json(server.pid()));
    EXPECT_EQ(log_lines_with(home.path(), "started").size(), 1u);
}

TEST_F(Resident, StayingResidentWaitsAndTakesOver) {
    auto first = start();
    // With stay set, the second process waits for the first instead of leaving, and its log line
    // carries its own pid.
    Program staying(home.path(), resident_options({.stay = true}));
    ASSERT_TRUE(wait_until([&] {
        return !log_lines_with(home.path(), "another resident process runs; waiting to take over when it exits").empty();
    }));
    const auto waiting = log_lines_with(home.path(), "waiting to take over");
    EXPECT_NE(waiting[0].find("resident (daemon, pid " + std::to_string(staying.pid()) + ")"), std::string::npos);

    // After the first stops, the staying process takes over the socket and reports stay as true.
    ASSERT_EQ(ask({{"op", "stop"}})["ok"], Json(true));
    EXPECT_EQ(first->wait_exit(), 0);
    ASSERT_TRUE(wait_until([&] { return !log_lines_with(home.path(), ", started at login: stays up").empty(); }));
    const Json hello = ask({{"op", "hello"}});
    EXPECT_EQ(hello["pid"], Json(staying.pid()));
    EXPECT_EQ(hello["stay"], Json(true));
}

TEST_F(Resident, ExitsWhenIdle) {
    // An idle limit of one second with nothing held and nobody connected; the process should exit
    // well within 10 s and remove its socket.
    auto resident = start({.env = {{"QUILLMERE_IDLE_S", "1"}}});
    EXPECT_EQ(resident->wait_exit(10s), 0);
    EXPECT_EQ(log_lines_with(home.path(), "resident: nothing to hold, nobody connected — exiting").size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(socket_in(home.path())));
}

TEST_F(Resident, StaleSocketDoesNotBlockAStartAndTheSocketIsPrivate) {
    auto killed = start();
    // Killed abruptly, it leaves its socket file behind.
    killed->kill_now();
    ASSERT_TRUE(std::filesystem::exists(socket_in(home.path())));
    // The new resident starts despite the leftover socket, serves under its own pid and makes the
    // socket mode 0600.
    auto resident = start();
    EXPECT_EQ(ask({{"op", "hello"}})["pid"], Json(resident->pid()));
    EXPECT_EQ(mode_of(socket_in(home.path())), 0600u);
}

TEST_F(Resident, FailsWhenItsLockOrSocketCannotBeMade) {
    // A folder in place of the file, with something in it so that it cannot be removed.
    for (const char* name : {"resident.lock", "quillmere.sock"}) {
        TempHome fresh;
        // The file inside makes the folder non-empty, so it cannot be cleared out of the way.
        write_file(fresh.file(name) / "x", "");
        Program resident(fresh.path(), resident_options({}));
        EXPECT_EQ(resident.wait_exit(), 1) << name;
        const auto logged = log_lines_with(fresh.path(), "");
        // A lock failure exits 1 with nothing logged; a socket failure exits 1 with exactly one
        // line naming the socket path.
        if (std::string(name) == "resident.lock") {
            EXPECT_TRUE(logged.empty());
        } else {
            ASSERT_EQ(logged.size(), 1u);
            EXPECT_NE(logged[0].find("resident: could not listen on " + socket_in(fresh.path()).string() + ": "),
                      std::string::npos);
        }
    }
}

TEST_F(Resident, ReportsStaleOnceItsProgramFileIsReplacedOrDeleted) {
    for (const bool replace : {true, false}) {
        // Each case uses its own folder, so the second run does not start from the first run's
        // copy.
        const auto program = home.file(replace ? "bin-a/quillmere" : "bin-b/quillmere");
        std::filesystem::create_directories(program.parent_path());
        std::filesystem::copy_file(QUILLMERE_BIN, program);
        auto resident = start({.program = program.string()});
        EXPECT_EQ(ask({{"op", "hello"}})["stale"], Json(false));
        if (replace) {
            // Renaming a fresh copy over the program file replaces it with a different file at the
            // same path.
            const auto fresh = program.parent_path() / "fresh";
            std::filesystem::copy_file(QUILLMERE_BIN, fresh);
            std::filesystem::rename(fresh, program);
        } else {
            std::filesystem::remove(program);
        }
        EXPECT_EQ(ask({{"op", "hello"}})["stale"], Json(true)) << (replace ? "replaced" : "deleted");
        ASSERT_EQ(ask({{"op", "stop"}})["ok"], Json(true));
        EXPECT_EQ(resident->wait_exit(), 0);
    }
}

TEST_F(Resident, ItsProgramMayLieOnAPathThatIsNotUtf8) {
    // The 0xff byte makes the folder name invalid UTF-8.
    const auto program = home.file("bin-\xff") / "quillmere";
    std::filesystem::create_directories(program.parent_path());
    std::filesystem::copy_file(QUILLMERE_BIN, program);
    auto resident = start({.program = program.string()});
    const Json hello = ask({{"op", "hello"}});
    EXPECT_EQ(hello["stale"], Json(false));
    // The reported path carries U+FFFD in place of the invalid byte, yet deleting the file is
    // still detected as stale.
    EXPECT_NE(util::json_str(hello, "exe").find("bin-\uFFFD/quillmere"), std::string::npos) << hello;
    std::filesystem::remove(program);
    EXPECT_EQ(ask({{"op", "hello"}})["stale"], Json(true));
}

TEST_F(Resident, ReadsLinesAsTheyCome) {
    auto resident = start();
    {
        auto client = connect();
        // Two requests in one write, the first ending in CRLF: both are answered in order.
        ASSERT_TRUE(client.send_bytes(R"({"op":"hello","id":7})" "\r\n" R"({"op":"log","n":0,"id":8})" "\n"));
        const Json hello = util::parse_json(client.read_line().value_or("")).value_or(nullptr);
        EXPECT_EQ(hello["id"], Json(7));
        EXPECT_EQ(hello["ok"], Json(true));
        EXPECT_EQ(client.read_line().value_or(""), R"({"ok":true,"lines":[],"v":2,"id":8})");
    }
    {
        auto client = connect();
        // Invalid UTF-8 inside a string closes the connection without any reply.
        ASSERT_TRUE(client.send_bytes("{\"op\":\"hello\",\"x\":\"\xff\"}\n"));
        EXPECT_TRUE(client.closed_without_data());
    }
    {
        auto client = connect();
        // A last line with no newline is answered once the client stops sending, and the
        // connection then closes.
        ASSERT_TRUE(client.send_bytes(R"({"op":"log","n":0,"id":3})"));
        client.finish_sending();
        EXPECT_EQ(client.read_line().value_or(""), R"({"ok":true,"lines":[],"v":2,"id":3})");
        EXPECT_TRUE(client.closed_without_data());
    }
}

TEST_F(Resident, RefusesLinesItCannotServeAndServesOthersOn) {
    auto resident = start();
    // 70,000 opening brackets followed by 70,000 closing ones.
    const std::string deep = std::string(70000, '[') + std::string(70000, ']');
    struct Case {
        std::string line;
        const char* what;
    };
    // Each refused line gets ok false with a null id, because the id is not taken from a line that
    // is refused.
    const Case refused[] = {
        {"{\"op\":\"hello\",\"id\":" + deep + "}\n", "an id nested 70,000 levels"},
        {"{\"op\":\"api\",\"id\":1,\"body\":" + deep + "}\n", "a body nested 70,000 levels"},
        {std::string("{\"op\":\"hello\",\"id\":2}\0junk\n", 27), "a NUL byte after the value"},
    };
    for (const auto& c : refused) {
        auto client = connect();
        ASSERT_TRUE(client.send_bytes(c.line)) << c.what;
        const Json reply = util::parse_json(client.read_line().value_or("")).value_or(nullptr);
        EXPECT_EQ(reply["ok"], Json(false)) << c.what;
        EXPECT_EQ(reply["id"], Json(nullptr)) << c.what;
    }

    // A line over 1 MiB closes its own connection, and only that one.
    auto other = connect();
    {
        auto client = connect();
        // 1,048,577 bytes with no newline: only this connection closes, "other" is still served,
        // and the oversize line is logged.
        client.send_bytes(std::string(1024 * 1024 + 1, 'x'));
        EXPECT_TRUE(client.closed_without_data());
    }
    EXPECT_EQ(other.request({{"op", "hello"}, {"id", 3}})["ok"], Json(true));
    EXPECT_TRUE(wait_until([&] { return !log_lines_with(home.path(), "sent a line over 1 MiB").empty(); }));
    // A line of just under 1 MiB is still read.
    {
        auto client = connect();
        // The wrapper adds 31 bytes to the 1,048,536 p's, 1,048,567 in all, which is under
        // 1,048,576.
        const std::string padded = R"({"op":"hello","id":4,"pad":")" + std::string(1024 * 1024 - 40, 'p') + "\"}\n";
        ASSERT_TRUE(client.send_bytes(padded));
        const Json reply = util::parse_json(client.read_line().value_or("")).value_or(nullptr);
        EXPECT_EQ(reply["id"], Json(4));
    }
    EXPECT_TRUE(resident->running());
}

TEST_F(Resident, ClosesConnectionsFromOtherUsers) {
    // Switching to another user needs root, so the test is skipped otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    auto resident = start();
    // Let anybody reach the socket, so that only the resident's own check stands.
    std::filesystem::permissions(home.path(), std::filesystem::perms::all);
    std::filesystem::permissions(socket_in(home.path()), std::filesystem::perms::all);

    const pid_t child = ::fork();
    if (child == 0) {
        // The child becomes uid and gid 65534 and reports through its exit code; a failed send
        // also counts as refused.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        auto client = Client::connect(socket_in(home.path()), 2s);
        if (!client) ::_exit(4);
        if (!client->send_bytes(R"({"op":"hello","id":1})" "\n")) ::_exit(0);
        ::_exit(client->closed_without_data() ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: could not switch user, 4: could not connect, 5: got a reply";
    // The resident goes on serving its own user afterwards.
    EXPECT_EQ(ask({{"op", "hello"}})["ok"], Json(true));
}

TEST_F(Resident, KeepsEveryDescriptorFromChildren) {
    if (!std::filesystem::exists("/proc/self/fdinfo")) GTEST_SKIP() << "no /proc";
    auto resident = start();
    auto client = connect();
    ASSERT_EQ(client.request({{"op", "hello"}})["ok"], Json(true));
    const auto fdinfo = std::filesystem::path("/proc") / std::to_string(resident->pid()) / "fdinfo";
    int checked = 0;
    // Every descriptor above 2 must have O_CLOEXEC, 02000000 in the octal "flags:" field of
    // fdinfo, so children started by the resident inherit none of them.
    for (const auto& entry : std::filesystem::directory_iterator(fdinfo)) {
        const int fd = std::stoi(entry.path().filename().string());
        if (fd <= 2) continue;
        std::ifstream in(entry.path());
        std::string key, flags;
        while (in >> key && key != "flags:") in.ignore(1 << 20, '\n');
        in >> flags;
        const auto link = std::filesystem::read_symlink(std::filesystem::path("/proc") / std::to_string(resident->pid()) / "fd" / entry.path().filename());
        EXPECT_TRUE(std::stoul(flags, nullptr, 8) & 02000000) << "descriptor " << fd << " (" << link << ") is inherited";
        ++checked;
    }
    // At least the lock, the listening socket and this client's connection must have been checked.
    EXPECT_GE(checked, 3) << "the lock, the listening socket and the connection at least";
}

}  // namespace
