// `quillmere wait` end to end: the real program, a real resident signed in
// to the service stand-in, and the outcomes a person or the resident causes.

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "support/fake_rest.h"
#include "support/fake_service.h"
#include "support/fake_stream.h"
#include "support/resident_process.h"
#include "support/run_program.h"
#include "support/signed_in.h"
#include "support/temp_home.h"
#include "support/wait_checks.h"

using namespace testing_support;
using util::Json;

namespace {

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Each test gets its own temporary home and a fake service, with REST and stream sides built on
// that same service. The resident exists only after sign_in.
class WaitOutcomes : public ::testing::Test {
protected:
    // Connecting with a 0 ms timeout finds any resident still listening in this home, whether it
    // is the one sign_in started or one a wait started later. The test then asks it to stop and
    // polls until its socket file is gone, so no resident outlives the test.
    void TearDown() override {
        if (auto client = Client::connect(socket_in(home.path()), 0ms)) {
            client->request({{"op", "stop"}, {"id", 1}});
            wait_until([&] { return !std::filesystem::exists(socket_in(home.path())); });
        }
    }

    // Starts the resident with the fake service's environment, then adopts the "personal" space as
    // Ada with a token issued by the fake REST side. The ASSERT only returns from this helper, so
    // a test keeps running after a failed sign-in.
    void sign_in() {
        resident = std::make_unique<Program>(home.path(), resident_options({.env = service_env()}));
        const Json reply = adopt_space(home.path(), "personal", "Ada", rest.issue_token("personal"), service.url());
        ASSERT_EQ(reply["ok"], true) << util::dump(reply);
    }

    std::map<std::string, std::string> service_env() const {
        return {{"QUILLMERE_SERVICE", service.url()},
                {"QUILLMERE_SITE", service.url()},
                {"QUILLMERE_QUIET_MS", "100"},
                {"QUILLMERE_GATHER_MS", "300"}};
    }

    // Each command points at the fake service and uses the file token store. QUILLMERE_TEAM,
    // QUILLMERE_RESUME_TURN and CLAUDE_CODE_SESSION_ID are listed with no value. Any extra entries
    // are appended after these defaults.
    ProgramRun command(std::vector<std::string> args, Env extra = {}) const {
        ProgramRun run;
        run.args = std::move(args);
        run.env = {{"QUILLMERE_TOKEN_STORE", "file"},       {"QUILLMERE_SERVICE", service.url()},
                   {"QUILLMERE_SITE", service.url()},       {"QUILLMERE_TEAM", std::nullopt},
                   {"QUILLMERE_RESUME_TURN", std::nullopt}, {"CLAUDE_CODE_SESSION_ID", std::nullopt}};
        run.env.insert(run.env.end(), extra.begin(), extra.end());
        return run;
    }

    std::future<ProgramResult> in_background(ProgramRun run) const {
        // The lambda captures run by value, so the thread keeps its own copy after this method
        // returns. std::launch::async forces a separate thread, so the program runs while the test
        // goes on to cancel, stop or push.
        return std::async(std::launch::async, [run] { return run_program(run); });
    }

    // The waits that connections hold at the resident now, from its status.
    Json waiting() const {
        // Returns JSON null when no resident answers. If the status reply has no "waiting" field,
        // the result is a default-constructed Json.
        auto client = Client::connect(socket_in(home.path()), 0ms);
        if (!client) return nullptr;
        const Json status = client->request({{"v", 2}, {"id", 1}, {"op", "status"}});
        const Json* found = util::field(status, "waiting");
        return found ? *found : Json();
    }

    // The id of the one wait held (other than those that ended before), once
    // a connection holds it.
    std::string held_wait(const std::set<std::string>& ended = {}) const {
        std::string id;
        wait_until(
            [&] {
                const Json held = waiting();
                if (!held.is_object()) return false;
                for (const auto& [key, value] : held.items()) {
                    if (ended.contains(key)) continue;
                    id = key;
                    return true;
                }
                return false;
            },
            10s);
        return id;
    }

    TempHome home;
    FakeService service;
    FakeRest rest{service};
    FakeStream stream{service};
    std::unique_ptr<Program> resident;
};

// No sign_in runs here, so there is no resident and no token. The expected result is exit 13 with
// "Not signed in" on standard error and nothing on standard output.
TEST_F(WaitOutcomes, NobodySignedInIsThirteen) {
    ProgramResult result = run_program(command({"wait", "type=workflow_run", "branch=main"}));
    EXPECT_EQ(result.code, 13) << result.err;
    EXPECT_NE(result.err.find("Not signed in"), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
}

TEST_F(WaitOutcomes, CancelledFromAnotherProcessIsEleven) {
    sign_in();
    // QUILLMERE_MINUTE_MS at 20000 keeps the one-unit --for far longer than the cancel below
    // takes. The timeout test uses 300 to let it run out instead.
    auto wait = in_background(command({"wait", "type=workflow_run", "branch=main", "--for", "1"},
                                      {{"QUILLMERE_MINUTE_MS", "20000"}}));
    const std::string id = held_wait();
    ASSERT_FALSE(id.empty()) << "the wait was never held";

    // The cancel runs as a separate process. It exits 0 and confirms, and then the waiting process
    // exits 11 with only its standard-error messages.
    const ProgramResult cancel = run_program(command({"cancel", id}));
    EXPECT_EQ(cancel.code, 0) << cancel.err;
    EXPECT_EQ(cancel.out, "Cancelled " + id + ".\n");

    const ProgramResult result = wait.get();
    EXPECT_EQ(result.code, 11) << result.out << result.err;
    EXPECT_EQ(result.err, "Waiting (" + id + ") …\nThe wait " + id + " ended (cancelled) with nothing for it here.\n");
    EXPECT_EQ(result.out, "");
}

TEST_F(WaitOutcomes, ItsOwnTimeRunningOutIsFourteen) {
    sign_in();
    // With QUILLMERE_MINUTE_MS at 300 the wait runs out on its own and exits 14. Its standard
    // output starts with the still-waiting message naming the wait id, which begins with "w", and
    // ends with the " --for 1" suggestion.
    const ProgramResult result =
        run_program(command({"wait", "type=push", "--for", "1"}, {{"QUILLMERE_MINUTE_MS", "300"}}));
    EXPECT_EQ(result.code, 14) << result.err;
    EXPECT_TRUE(result.out.starts_with("[Quillmere] Still waiting: nothing yet after 1 minutes (wait w")) << result.out;
    EXPECT_TRUE(result.out.ends_with(" --for 1\n")) << result.out;
}

TEST_F(WaitOutcomes, HoldsAgainAfterTheResidentIsStopped) {
    sign_in();
    auto wait = in_background(command({"wait", "type=push", "--for", "1"}, {{"QUILLMERE_MINUTE_MS", "5000"}}));
    const std::string id = held_wait();
    ASSERT_FALSE(id.empty());

    const ProgramResult stop = run_program(command({"stop"}));
    EXPECT_EQ(stop.out, "Stopped the Quillmere process.\n");
    // wait_exit on the fixture's resident returns 0 only after the stop command has actually ended
    // it.
    EXPECT_EQ(resident->wait_exit(), 0);

    // The wait starts a resident of its own and holds the wait there again.
    EXPECT_EQ(held_wait(), id);
    // Two "started" log lines are expected: the resident sign_in launched and the one the waiting
    // program launched after the stop.
    EXPECT_EQ(log_lines_with(home.path(), "resident 0.6.9 started").size(), 2u);

    const ProgramResult result = wait.get();
    // The re-held wait then keeps its original id and ends on its own time, with code 14.
    EXPECT_EQ(result.code, 14) << result.err;
    EXPECT_NE(result.out.find("(wait " + id), std::string::npos) << result.out;
}

TEST_F(WaitOutcomes, AWakeOnTheStreamIsPrinted) {
    sign_in();
    auto wait = in_background(command({"wait", "type=workflow_run", "branch=main", "--for", "1"},
                                      {{"QUILLMERE_MINUTE_MS", "20000"}}));
    const std::string id = held_wait();
    ASSERT_FALSE(id.empty());
    // The service was asked for the wait and told that this computer holds it.
    ASSERT_TRUE(stream.wait_for([&](const std::vector<StreamFrame>& frames) {
        for (const auto& frame : frames) {
            const Json message = frame.json();
            if (util::json_str(message, "type") == "hold" && util::dump(message["subscriptions"]).find(id) != std::string::npos)
                return true;
        }
        return false;
    }));
    const auto made = rest.subscription("personal", id);
    ASSERT_TRUE(made);
    EXPECT_EQ(util::json_str(*made, "kind"), "wait");

    // A wake delivery for this subscription. expect_woken checks the program's result against its
    // lines, and status --json afterwards must show it as the last wake.
    stream.push({{"type", "delivery"},
                 {"id", "d1"},
                 {"subscription", id},
                 {"kind", "wake"},
                 {"reason", "event"},
                 {"lines", "CI failed on main"},
                 {"fields", {{"events", Json::array()}}}});
    expect_woken(wait.get(), id, "CI failed on main");
    expect_last_wake(run_program(command({"status", "--json"})));
}

TEST_F(WaitOutcomes, NotesThatEndTheWait) {
    sign_in();
    // Each note reason with the exit code the waiting program must return: expired gives 10,
    // paused 12 and left 11.
    const std::vector<std::pair<std::string, int>> notes = {{"expired", 10}, {"paused", 12}, {"left", 11}};
    // A wait that ended may still show in the status for a moment: the note
    // must go to the wait of this round.
    std::set<std::string> ended;
    for (const auto& [reason, code] : notes) {
        auto wait = in_background(command({"wait", "type=push", "--for", "1"}, {{"QUILLMERE_MINUTE_MS", "20000"}}));
        // Ids from earlier rounds may still appear in the status for a moment, so they are
        // skipped. Otherwise the note could be sent to a wait that has already ended.
        const std::string id = held_wait(ended);
        ended.insert(id);
        ASSERT_FALSE(id.empty()) << reason;
        stream.push({{"type", "delivery"},
                     {"id", "note-" + reason},
                     {"subscription", id},
                     {"kind", "note"},
                     {"reason", reason},
                     {"lines", "[Quillmere note] The wait " + id + " ended: " + reason + "."},
                     {"fields", {{"events", Json::array()}}}});
        const ProgramResult result = wait.get();
        EXPECT_EQ(result.code, code) << reason << ": " << result.out << result.err;
        EXPECT_NE(result.out.find("ended: " + reason), std::string::npos) << result.out;
    }
    // Both calls to waiting() must see an object, and the second an empty one, within 15 s, so no
    // wait is left held after the three rounds.
    EXPECT_TRUE(wait_until([&] { return waiting().is_object() && waiting().empty(); }, 15s));
}

}  // namespace
