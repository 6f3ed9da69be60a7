// What the application relies on in the resident, checked against the real
// quillmere program through the application's own link.

#include <gtest/gtest.h>

#include <thread>

#include "link/link.h"
#include "main/keeper.h"
#include "main/notifications.h"
#include "support/app_support.h"
#include "support/computer_words.h"
#include "support/recording_sink.h"
#include "support/resident_process.h"
#include "support/run_program.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace {

namespace link = quillmere_app::link;
using app_testing::Handed;
using app_testing::RecordingSink;
using quillmere_app::Json;
using testing_support::ScopedEnv;
using testing_support::TempHome;

// Each test runs the real program in a fresh temporary home. Service and site point at the closed
// port 1 on localhost, so network attempts fail at once. The browser is disabled and tokens go to
// a file. TearDown stops the resident so that none outlives its test.
class Contract : public ::testing::Test {
protected:
    void TearDown() override { testing_support::stop_resident(home.path()); }

    // The next line of the stream that is an event of the kind, skipping others.
    static Json next_event(link::Conn& conn, const std::string& event) {
        // Reads lines until one has the wanted "event" member, skipping replies and other events.
        // The first read error records a failure and returns null, so a closed stream ends the
        // wait instead of looping.
        for (;;) {
            auto line = conn.recv();
            if (!line) {
                ADD_FAILURE() << line.error();
                return nullptr;
            }
            if (util::json_str(*line, "event") == event) return *line;
        }
    }

    TempHome home;
    // The real program, offline: its service and site at a closed port.
    ScopedEnv bin{"QUILLMERE_BIN", QUILLMERE_BIN};
    ScopedEnv service{"QUILLMERE_SERVICE", "http://127.0.0.1:1"};
    ScopedEnv site{"QUILLMERE_SITE", "http://127.0.0.1:1"};
    ScopedEnv no_browser{"QUILLMERE_NO_BROWSER", "1"};
    ScopedEnv file_store{"QUILLMERE_TOKEN_STORE", "file"};
};

// The first ensure starts a resident and replaces none. Its "was" describes that resident: same
// pid, version 0.6.9, not stale. A second ensure finds the same pid and again replaces nothing.
TEST_F(Contract, EnsureStartsOneResidentAndKeepsIt) {
    const auto first = link::ensure();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["replaced"], 0);
    const Json& was = (*first)["was"];
    ASSERT_TRUE(was.is_object()) << *first;
    EXPECT_EQ(was["pid"], (*first)["pid"]);
    EXPECT_EQ(was["version"], "0.6.9");
    EXPECT_EQ(was["stale"], false);
    EXPECT_TRUE(was["exe"].is_string());
    const auto second = link::ensure();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ((*second)["replaced"], 0);
    EXPECT_EQ((*second)["pid"], (*first)["pid"]);
    EXPECT_TRUE((*first)["pid"].is_number_unsigned());
}

TEST_F(Contract, WatchIsAcknowledgedAndFollowedByAStatusAndOneMoreAfterAPause) {
    ASSERT_TRUE(link::ensure());
    auto conn = link::Conn::open(std::chrono::seconds(20));
    ASSERT_TRUE(conn) << conn.error();
    // send returns the id it gave the request (2), and the acknowledgement carries that id with v
    // 2.
    ASSERT_EQ(conn->send("watch", Json::object()), 2u);
    const auto ack = conn->recv();
    ASSERT_TRUE(ack) << ack.error();
    EXPECT_EQ(*ack, (Json{{"v", 2}, {"id", 2}, {"ok", true}, {"watching", true}}));

    const auto status = conn->recv();
    ASSERT_TRUE(status) << status.error();
    enum Type { text, boolean, number, whole, null, array, object };
    // JSON pointers, so nested members such as /waits/mine are checked too. "whole" means an
    // unsigned integer. The null entries hold for a fresh home with no pause, wake, login or
    // courier switch-off.
    const std::pair<const char*, Type> members[] = {
        {"/event", text},          {"/ok", boolean},           {"/version", text},         {"/protocol", whole},
        {"/pid", whole},           {"/startedAt", whole},      {"/store", text},           {"/stay", boolean},
        {"/dataDir", text},        {"/site", text},            {"/paused", null},          {"/mark", text},
        {"/lastWakeAt", null},     {"/login", null},           {"/loginFailed", null},     {"/newSpaces", array},
        {"/spaces", array},        {"/subscriptions", array},  {"/waits", object},         {"/waits/mine", whole},
        {"/waits/automations", whole}, {"/waits/known", boolean}, {"/waits/pausedElsewhere", array},
        {"/attention", array},     {"/courier", object},       {"/courier/on", boolean},   {"/courier/off", null},
        {"/courier/model", text},  {"/resuming", array},       {"/delivering", array},     {"/firing", array},
    };
    for (const auto& [pointer, type] : members) {
        const Json::json_pointer at(pointer);
        ASSERT_TRUE(status->contains(at)) << pointer << " in " << *status;
        const Json& value = (*status)[at];
        // Maps each expected type to its check, with object as the final branch.
        const bool fits = type == text      ? value.is_string()
                          : type == boolean ? value.is_boolean()
                          : type == number  ? value.is_number()
                          : type == whole   ? value.is_number_unsigned()
                          : type == null    ? value.is_null()
                          : type == array   ? value.is_array()
                                            : value.is_object();
        EXPECT_TRUE(fits) << pointer << " = " << value;
    }
    EXPECT_EQ((*status)["event"], "status");
    EXPECT_EQ((*status)["protocol"], 2);
    EXPECT_EQ((*status)["dataDir"], home.str());
    EXPECT_EQ((*status)["site"], "http://127.0.0.1:1");
    EXPECT_EQ((*status)["courier"]["model"], "haiku");
    // "mark" is "offline" because the fresh home has no space.
    EXPECT_EQ((*status)["mark"], "offline");  // no space

    // The pause goes through a separate connection, and the watching stream must then carry a new
    // status with paused.by, paused.at and mark "paused".
    const auto paused = link::call("pause", Json{{"by", "the Quillmere menu"}});
    ASSERT_TRUE(paused) << paused.error();
    EXPECT_EQ((*paused)["paused"], true);
    const Json after = next_event(*conn, "status");
    EXPECT_EQ(after["paused"]["by"], "the Quillmere menu");
    EXPECT_TRUE(after["paused"]["at"].is_number_unsigned());
    EXPECT_EQ(after["mark"], "paused");
}

// A queued wake for session S is written into state.json before ensure, so the resident starts
// with it. The stop hook for session S takes the wake, prints its summary and exits 0. The
// watching stream then gets a "notice" of kind wake, which notification_of turns into its title
// and route.
TEST_F(Contract, AWakeTakenByTheStopHookComesAsANotice) {
    const Json entry = {{"id", "d1"}, {"at", 1}, {"space", "personal"}, {"sub", "w1"}, {"session", "S"},
                        {"folder", "/w"}, {"agent", {{"kind", "claude-code"}, {"name", nullptr}}}, {"why", nullptr},
                        {"kind", "wake"}, {"reason", "event"}, {"summary", "CI failed"}, {"title", nullptr},
                        {"outcome", "queued"}, {"by", nullptr}, {"note", nullptr}, {"updatedAt", 1},
                        {"trigger", nullptr}};
    const Json item = {{"id", "d1"}, {"space", "personal"}, {"sub", "w1"}, {"session", "S"}, {"at", 1},
                       {"d", {{"type", "delivery"}, {"id", "d1"}, {"subscription", "w1"}, {"kind", "wake"},
                              {"reason", "event"}, {"lines", "CI failed"}}},
                       {"takenAt", nullptr}};
    const Json state = {{"version", 1},          {"grants", Json::object()},   {"subs", Json::object()},
                        {"queue", {item}},       {"seen", Json::array()},      {"paused", nullptr},
                        {"wakelog", {entry}},    {"attention", Json::array()}, {"courierOff", nullptr},
                        {"signedOut", Json::array()}, {"store", "file"}};
    // The state is written in the form app_testing::to_resident gives it.
    testing_support::write_file(home.file("state.json"), util::dump(app_testing::to_resident(state)));

    ASSERT_TRUE(link::ensure());
    auto conn = link::Conn::open(std::chrono::seconds(20));
    ASSERT_TRUE(conn) << conn.error();
    // Once "watch" is answered, the stream misses no notice.
    ASSERT_TRUE(conn->call("watch", Json::object()));

    testing_support::ProgramRun hook;
    hook.args = {"hook", "stop"};
    hook.input = R"({"session_id":"S"})";
    // These two variables are removed for the hook, so values from the test's own environment do
    // not reach it.
    hook.env = {{"CLAUDE_CONFIG_DIR", std::nullopt}, {"QUILLMERE_RESUME_TURN", std::nullopt}};
    const auto ran = testing_support::run_program(hook);
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_NE(ran.out.find("CI failed"), std::string::npos) << ran.out;

    const Json notice = next_event(*conn, "notice");
    EXPECT_EQ(notice["kind"], "wake");
    const auto made = quillmere_app::notification_of(notice);
    ASSERT_TRUE(made) << notice;
    EXPECT_EQ(made->title, "Personal · Claude Code woken");
    EXPECT_EQ(made->route, "/log?delivery=d1");
}

// Each op's reply must hold the listed members with these values and lack the absent ones; other
// members are not checked. Op names are case-sensitive: "PAUSE" is refused with a message but
// without an "error" code. Team operations on a home with no login answer not_signed_in with the
// wording shown.
TEST_F(Contract, RefusalsAndAnswersThePagesRead) {
    ASSERT_TRUE(link::ensure());
    const std::string team_refusal =
        "Not signed in to Quillmere for acme on this computer. Run: quillmere login --team acme";
    const std::string personal_refusal =
        "Not signed in to Quillmere for your Personal space on this computer. Run: quillmere login (or npx -y "
        "@dovralin/quillmere login)";
    struct Case {
        const char* op;
        Json args;
        Json expected;  // the members the reply must hold with these values
        std::vector<std::string> absent = {};
    };
    const Case cases[] = {
        {"PAUSE", Json::object(), {{"ok", false}, {"message", "unknown op PAUSE"}}, {"error"}},
        {"logout", {{"team", "acme"}}, {{"ok", false}, {"error", "not_signed_in"}, {"message", team_refusal}}},
        {"api",
         {{"team", "personal"}, {"method", "GET"}, {"path", "/subscriptions"}, {"body", nullptr}},
         {{"ok", false}, {"error", "not_signed_in"}, {"message", personal_refusal}}},
        {"cancel",
         {{"space", "acme"}, {"sub", "s1"}},
         {{"ok", false},
          {"error", "not_signed_in"},
          {"message", "This " + testing_support::computer + " isn’t signed in to that team any more."}}},
        {"login", {{"dismiss", true}}, {{"ok", true}}},
        {"login", {{"cancel", true}}, {{"ok", true}, {"cancelled", true}}},
        {"check_spaces", Json::object(), {{"ok", true}, {"newSpaces", Json::array()}}},
        {"dismiss", {{"attention", "nope"}}, {{"ok", true}, {"dismissed", 0}}},
        {"waits", Json::object(), {{"ok", true}, {"entries", Json::array()}, {"teams", Json::array()}}},
        {"history", Json::object(), {{"ok", true}, {"entries", Json::array()}, {"teams", Json::array()}}},
        {"wakes", Json::object(), {{"ok", true}}},
    };
    for (const Case& c : cases) {
        const auto reply = link::call(c.op, c.args);
        ASSERT_TRUE(reply) << c.op << ": " << reply.error();
        for (const auto& [key, value] : c.expected.items()) EXPECT_EQ((*reply)[key], value) << c.op << " " << *reply;
        for (const auto& key : c.absent) EXPECT_FALSE(reply->contains(key)) << c.op << " " << *reply;
    }
}

// A watcher with a five-minute retry hands the first status as two items (tray and event).
// Stopping the resident through a call must make it hand "down" with its message and clear the
// stored status. After the old socket disappears, a fresh call starts a resident with a different
// pid.
TEST_F(Contract, AfterStopTheWatcherReportsTheResidentGoneAndACallStartsANewOne) {
    const auto started = link::ensure();
    ASSERT_TRUE(started) << started.error();
    RecordingSink sink;
    quillmere_app::Shared shared;
    // A long pause: the test ends the watcher before it connects again.
    std::jthread watcher = quillmere_app::watch({sink, shared, {.retry = std::chrono::minutes(5)}});
    ASSERT_TRUE(sink.wait_for(2));  // the first status: tray and event

    const auto stopped = link::call("stop", Json{{"why", "test"}});
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ((*stopped)["ok"], true);
    ASSERT_TRUE(testing_support::wait_until(
        [&] {
            const auto handed = sink.handed();
            return !handed.empty() && handed.back().kind == Handed::Kind::event &&
                   util::json_str(*handed.back().json, "event") == "down";
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(sink.handed().back().json, (Json{{"event", "down"}, {"message", "The Quillmere process went away."}}));
    EXPECT_FALSE(shared.last_status());
    watcher.request_stop();
    watcher.join();

    // The call waits until the old resident's socket is removed, so the differing pid shows a
    // resident the call itself started.
    ASSERT_TRUE(testing_support::wait_until(
        [&] { return !std::filesystem::exists(testing_support::socket_in(home.path())); }, std::chrono::seconds(20)));
    const auto status = link::call("status", Json::object());
    ASSERT_TRUE(status) << status.error();
    EXPECT_NE((*status)["pid"], (*started)["pid"]);
}

}  // namespace
