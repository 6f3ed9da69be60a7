/*
 * Tests the watcher thread, which keeps a "watch" stream open to the resident over its socket and
 * hands each line to a sink. A fake resident serves the socket inside a temporary home, and a
 * RecordingSink keeps, in order, what reached it. The fixture starts the fake first, then the
 * watcher with a 50 ms retry, and waits for one open stream before any test pushes lines. TearDown
 * stops the fake before stopping and joining the thread. seen flattens the sink's record into
 * strings that compare in one assertion.
 */
#include <gtest/gtest.h>

#include <thread>

#include "main/keeper.h"
#include "support/app_support.h"
#include "support/fake_resident.h"
#include "support/recording_sink.h"
#include "support/resident_process.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace {

using namespace std::chrono_literals;
using app_testing::Handed;
using app_testing::RecordingSink;
using quillmere_app::AppNotification;
using quillmere_app::Json;
using testing_support::FakeLocalRequest;
using testing_support::FakeReply;
using testing_support::FakeResident;
using testing_support::ScopedEnv;
using testing_support::TempHome;
using Kind = Handed::Kind;

// What reached the sink, one text per thing: "tray <status or none>",
// "event <line>", "notify <title>|<body>|<route>".
std::vector<std::string> seen(const RecordingSink& sink) {
    std::vector<std::string> out;
    for (const Handed& handed : sink.handed()) {
        switch (handed.kind) {
            case Kind::tray:
                // A tray hand-off without JSON means the status was cleared; the tests see it when
                // a stream ends.
                out.push_back("tray " + (handed.json ? handed.json->dump() : "none"));
                break;
            case Kind::event:
                out.push_back("event " + handed.json->dump());
                break;
            case Kind::notification:
                out.push_back("notify " + handed.notification->title + "|" + handed.notification->body + "|" +
                              handed.notification->route);
                break;
        }
    }
    return out;
}

class Watcher : public ::testing::Test {
protected:
    // Starts the watcher against a fake that answers "watch" as given.
    void start(FakeReply watch_reply) {
        // Any request other than "watch" gets a plain ok reply, so the watcher's other calls
        // succeed.
        fake.emplace(testing_support::socket_in(home.path()), [watch_reply](const FakeLocalRequest& request) {
            if (util::json_str(request.request, "op") == "watch") return watch_reply;
            return FakeReply::with({{"ok", true}});
        });
        // The returned jthread shares the sink and `shared` with the test, which reads both while
        // it runs.
        watcher = quillmere_app::watch({sink, shared, {.retry = 50ms}});
        // Waits up to 20 s for the fake to count one open stream, so lines pushed afterwards reach
        // a listening watcher.
        ASSERT_TRUE(testing_support::wait_until([&] { return fake->streams() == 1; }, 20s));
    }

    // The watcher waits on its stream without a time limit: the fake ends it.
    void TearDown() override {
        // Stopping the fake ends the stream the watcher blocks on; only after that can
        // request_stop and join return. The check covers a test that failed before start.
        if (fake) fake->stop();
        watcher.request_stop();
        if (watcher.joinable()) watcher.join();
    }

    std::size_t watch_requests() const {
        std::size_t n = 0;
        // Each comparison adds 1 when true, so the sum is the number of watch requests so far.
        for (const auto& request : fake->requests()) n += util::json_str(request.request, "op") == "watch";
        return n;
    }

    TempHome home;
    // A program path that does not exist, so the watcher cannot start a real resident unless a
    // test points this elsewhere.
    ScopedEnv no_program{"QUILLMERE_BIN", "/nonexistent/quillmere"};
    std::optional<FakeResident> fake;
    RecordingSink sink;
    quillmere_app::Shared shared;
    std::jthread watcher;
};

TEST_F(Watcher, HandsEachLineOnAndReportsTheEndOfTheStream) {
    start(FakeReply::stream());
    const std::string status = R"({"event":"status","mark":"connected","paused":null})";
    const std::string wake = R"({"event":"notice","kind":"wake","space":"personal","agent":{"kind":"claude-code"},)"
                             R"("by":"courier","summary":"CI failed","delivery":"d1"})";
    const std::string store = R"({"event":"notice","kind":"needs_you","what":"store"})";
    const std::string changed = R"({"event":"changed"})";
    // Four lines give six hand-offs. The status gives a tray and an event, the wake notice gives a
    // notification and an event, and the other two give one event each.
    for (const auto& line : {status, wake, store, changed}) fake->push(line);
    ASSERT_TRUE(sink.wait_for(6));
    EXPECT_EQ(shared.last_status(), quillmere_app::parse_json(status));

    // Stderr is captured around the close, so the end-of-stream message can be compared below.
    testing::internal::CaptureStderr();
    fake->close_streams();
    // Closing the stream adds two hand-offs, a cleared tray and a "down" event, making eight.
    ASSERT_TRUE(sink.wait_for(8));
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(seen(sink), (std::vector<std::string>{
                              "tray " + quillmere_app::parse_json(status)->dump(),
                              "event " + quillmere_app::parse_json(status)->dump(),
                              "notify Personal · Claude Code woken by a message|CI failed|/log?delivery=d1",
                              "event " + quillmere_app::parse_json(wake)->dump(),
                              "event " + quillmere_app::parse_json(store)->dump(),
                              "event " + changed,
                              "tray none",
                              R"(event {"event":"down","message":"The Quillmere process went away."})",
                          }));
    EXPECT_EQ(said, "quillmere-app: the resident's stream ended (The Quillmere process went away.); again in 2 s\n");
    // The end of the stream also clears the last status kept in `shared`.
    EXPECT_FALSE(shared.last_status());
    // A new stream after the pause.
    EXPECT_TRUE(testing_support::wait_until([&] { return fake->streams() == 1 && watch_requests() == 2; }, 20s));
}

TEST_F(Watcher, KeepsReadingAfterARefusedWatch) {
    // The watch reply refuses, yet the stream stays open, and later lines are still handed on.
    start(FakeReply::stream({{"ok", false}, {"message", "unknown op watch"}}));
    fake->push(R"({"event":"changed"})");
    ASSERT_TRUE(sink.wait_for(1));
    EXPECT_EQ(seen(sink), std::vector<std::string>{R"(event {"event":"changed"})"});
}

TEST_F(Watcher, StartsTheResidentWhenItsSocketIsGone) {
    const auto program = home.file("ensure");
    // The script logs each run to a file, then fails with a message on stderr.
    app_testing::write_script(program, "echo run >> '" + home.file("runs").string() + "'\n"
                                       "echo 'no resident here' >&2; exit 1\n");
    ScopedEnv bin("QUILLMERE_BIN", program.string());
    start(FakeReply::stream());
    // With the fake stopped, the watcher reports "down", runs the program, and reports a second
    // "down" carrying the program's stderr.
    fake->stop();
    ASSERT_TRUE(testing_support::wait_until(
        [&] { return seen(sink).size() >= 4 && testing_support::read_file(home.file("runs")) != ""; }, 20s));
    const auto handed = seen(sink);
    EXPECT_EQ(std::vector<std::string>(handed.begin(), handed.begin() + 4),
              (std::vector<std::string>{"tray none", R"(event {"event":"down","message":"The Quillmere process went away."})",
                                        "tray none", R"(event {"event":"down","message":"no resident here"})"}));
}

}  // namespace
