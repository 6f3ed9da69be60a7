/*
 * Tests how the keeper reports a replaced resident and how its loop talks to the resident. The
 * first test feeds parsed ensure output to replaced_line and checks when it returns a sentence.
 * The second test points QUILLMERE_BIN at a script that prints such output. It then runs
 * keep_resident on a jthread against a fake resident and waits until the expected requests arrive.
 * To shut down, it calls request_stop, then stops the fake so the open watch stream ends, then
 * joins.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "link/link.h"
#include "main/keeper.h"
#include "support/app_support.h"
#include "support/fake_resident.h"
#include "support/recording_sink.h"
#include "support/resident_process.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace {

using namespace std::chrono_literals;
using app_testing::RecordingSink;
using quillmere_app::Json;
using testing_support::FakeLocalRequest;
using testing_support::FakeReply;
using testing_support::FakeResident;
using testing_support::ScopedEnv;
using testing_support::TempHome;

TEST(ReplacedLine, NamesTheReplacedResidentOnlyWhenThereWasOne) {
    struct Case {
        const char* printed;
        std::optional<std::string> line;
    };
    // Only a positive whole number under "replaced" gives a line; zero, a missing key, a string, a
    // float and a negative give none. The "was" object prints with sorted keys, and a missing
    // "was" or "version" prints as null.
    const Case cases[] = {
        {R"({"replaced":0,"was":{"pid":1},"version":"0.6.9"})", std::nullopt},
        {R"({"was":{"pid":1},"version":"0.6.9"})", std::nullopt},
        {R"({"replaced":"1","version":"0.6.9"})", std::nullopt},
        {R"({"replaced":1.0,"version":"0.6.9"})", std::nullopt},
        {R"({"replaced":-1,"version":"0.6.9"})", std::nullopt},
        {R"({"version":"0.6.9","replaced":1,"was":{"version":"0.6.8","stale":true,"pid":42,"exe":"/a b/q"}})",
         R"(replaced the resident ({"exe":"/a b/q","pid":42,"stale":true,"version":"0.6.8"}) with this app's "0.6.9")"},
        {R"({"replaced":2})", "replaced the resident (null) with this app's null"},
    };
    for (const Case& c : cases) {
        // Every printed string here is valid JSON, so dereferencing the parse result is fine.
        EXPECT_EQ(quillmere_app::replaced_line(*quillmere_app::parse_json(c.printed)), c.line) << c.printed;
    }
}

TEST(Keeper, ChecksAsksThenWatchesThenAsksAgain) {
    TempHome home;
    const auto program = home.file("ensure");
    app_testing::write_script(program, R"(echo '{"replaced":1,"was":{"pid":7},"version":"0.6.9"}')"
                                       "\n");
    ScopedEnv bin("QUILLMERE_BIN", program.string());
    // Each request is answered ok with its own op echoed back, and the fake keeps a log of them
    // for the checks below.
    FakeResident fake(testing_support::socket_in(home.path()), [](const FakeLocalRequest& seen) {
        return FakeReply::with({{"ok", true}, {"seen", util::json_str(seen.request, "op")}});
    });
    RecordingSink sink;
    quillmere_app::Shared shared;
    // The keeper writes its replaced line to stderr, which is read back after the join.
    testing::internal::CaptureStderr();
    // A 20 ms refresh makes repeated daemon requests arrive quickly, and the jthread lets
    // request_stop signal the loop.
    std::jthread keeper(quillmere_app::keep_resident, quillmere_app::App{sink, shared, {.refresh = 20ms}});
    const auto ops = [&] {
        std::vector<std::string> out;
        for (const auto& seen : fake.requests()) out.push_back(util::json_str(seen.request, "op"));
        return out;
    };
    const auto count = [&](const std::string& op) { return std::ranges::count(ops(), op); };
    // One watch plus at least three daemon requests shows the keeper kept asking after the watcher
    // started.
    EXPECT_TRUE(testing_support::wait_until([&] { return count("watch") == 1 && count("daemon") >= 3; }, 20s));
    keeper.request_stop();
    fake.stop();  // ends the watcher's stream, so that the keeper can join it
    keeper.join();
    const std::string said = testing::internal::GetCapturedStderr();

    // The first request comes before the watcher starts; later ones race with its stream.
    EXPECT_EQ(ops().front(), "daemon");
    // to_app reads the first request's action, which must be status.
    EXPECT_EQ(app_testing::to_app(fake.requests()[0].request)["action"], "status");
    // starts_with rather than equality, since more stderr output may follow the first line.
    EXPECT_TRUE(said.starts_with("quillmere-app: replaced the resident ({\"pid\":7}) with this app's \"0.6.9\"\n"))
        << said;
}

}  // namespace
