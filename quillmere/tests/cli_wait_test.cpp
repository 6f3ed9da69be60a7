// `quillmere wait` and `quillmere subscribe` as the real program, against a
// scripted resident on the data folder's socket: what they send, print and
// exit with for every kind of answer.

#include <gtest/gtest.h>

#include <atomic>

#include "support/fake_resident.h"
#include "support/run_program.h"
#include "support/temp_home.h"
#include "util/log.h"

using namespace testing_support;
using util::Json;

namespace {

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The subscribe reply used by default: ok at the local level, an HTTP-style status 201 from the
// service, and a body naming the new subscription wnew0001. The tests expect this id both in the
// program's output and in later hold and wait requests.
const Json made = {{"ok", true}, {"status", 201}, {"body", {{"subscription", {{"id", "wnew0001"}}}}}};

// Each test runs the real program against a resident scripted here; `requests` keeps what that
// resident received during the most recent run.
class Wait : public ::testing::Test {
protected:
    // The program with a scripted resident: "subscribe" makes wnew0001,
    // "hold" answers with the given reply, "wait" as the test says.
    ProgramResult run(std::vector<std::string> args, std::function<FakeReply(const FakeLocalRequest&)> on_wait,
                      Env env = {}, Json hold_reply = {{"ok", true}, {"expiresAt", nullptr}}) {
        // The lambda captures by reference, so a subscribe_reply assigned by a test before calling
        // run is what "subscribe" returns. Any op other than subscribe, hold or wait gets a
        // refusal that names it, which would show up in the program's stderr and exit code.
        FakeResident resident(home.file("quillmere.sock"), [&](const FakeLocalRequest& r) {
            const std::string op = util::json_str(r.request, "op");
            if (op == "subscribe") return FakeReply::with(subscribe_reply);
            if (op == "hold") return FakeReply::with(hold_reply);
            if (op == "wait") return on_wait(r);
            return FakeReply::with({{"ok", false}, {"message", "unexpected op " + op}});
        });
        ProgramRun run;
        run.args = std::move(args);
        // These four variables are passed with no value, so the test machine's own environment
        // cannot pick a team or make the run look like a resumed turn or a run inside a session. A
        // test's own env entries are appended afterwards, so they can set any of them again.
        for (const char* name : {"QUILLMERE_TEAM", "QUILLMERE_RESUME_TURN", "CLAUDE_CODE_SESSION_ID", "CLAUDECODE"})
            run.env.emplace_back(name, std::nullopt);
        run.env.insert(run.env.end(), env.begin(), env.end());
        ProgramResult result = run_program(run);
        // The resident is stopped before its request list is read, so the list is complete.
        // Because `requests` is replaced on every call, ops() only ever describes the last run.
        resident.stop();
        requests = resident.requests();
        return result;
    }

    // Gives the op names in the order the resident received them, for comparison against the
    // expected sequence.
    std::vector<std::string> ops() const {
        std::vector<std::string> names;
        for (const auto& r : requests) names.push_back(util::json_str(r.request, "op"));
        return names;
    }

    static FakeReply answer(Json reply) {
        return FakeReply::with(std::move(reply));
    }

    TempHome home;
    Json subscribe_reply = made;
    std::vector<FakeLocalRequest> requests;
};

// A wait given conditions subscribes first and shows the new id on stderr as "Waiting (…) …". It
// then holds and waits. The wake's text goes to stdout with a newline, and the reply's code 0
// becomes the exit code.
TEST_F(Wait, MakesHoldsAndPrintsTheWake) {
    const ProgramResult result =
        run({"wait", "type=workflow_run", "branch=main", "--for", "1"},
            [](const FakeLocalRequest&) { return answer({{"ok", true}, {"items", Json::array()},
                                                         {"text", "CI failed on main."}, {"code", 0}}); });
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.out, "CI failed on main.\n");
    EXPECT_EQ(result.err, "Waiting (wnew0001) …\n");
    ASSERT_EQ(ops(), (std::vector<std::string>{"subscribe", "hold", "wait"}));
    EXPECT_EQ(requests[0].request["body"]["kind"], "wait");
    EXPECT_EQ(util::dump(requests[0].request["body"]["want"]).find("workflow_run") != std::string::npos, true);
    // Compared as dumped text, so key order is checked as well as values. Request ids count up
    // within a run: hold is 2 and wait is 3, which leaves 1 for the subscribe. With no --team the
    // team is "personal", and only hold carries a "local" field, here null.
    EXPECT_EQ(util::dump(requests[1].request), R"({"team":"personal","sub":"wnew0001","local":null,"v":2,"id":2,"op":"hold"})");
    EXPECT_EQ(util::dump(requests[2].request), R"({"team":"personal","sub":"wnew0001","v":2,"id":3,"op":"wait"})");
    // The subscription is made on a connection of its own; hold and wait share one.
    EXPECT_NE(requests[0].connection, requests[1].connection);
    EXPECT_EQ(requests[1].connection, requests[2].connection);
}

// Each row gives a wait reply and what the program must print and exit with. A reply with "code"
// prints its text on stdout and exits with that code, or 0 when code is absent. A reply with
// "ended" prints its message on stderr and maps gone to 13, paused to 12, and ended or cancelled
// to 11. A missing message still prints an empty line.
TEST_F(Wait, ExitCodesFollowTheReply) {
    struct Case {
        Json reply;
        int code;
        std::string out, err;
    };
    const std::vector<Case> cases = {
        {{{"ok", true}, {"text", "Expired."}, {"code", 10}}, 10, "Expired.\n", ""},
        {{{"ok", true}, {"text", "Cancelled."}, {"code", 11}}, 11, "Cancelled.\n", ""},
        {{{"ok", true}, {"text", "Paused."}, {"code", 12}}, 12, "Paused.\n", ""},
        {{{"ok", true}, {"text", "No code."}}, 0, "No code.\n", ""},
        {{{"ok", true}, {"ended", "gone"}, {"message", "Signed out."}}, 13, "", "Signed out.\n"},
        {{{"ok", true}, {"ended", "paused"}, {"message", "Paused by an admin."}}, 12, "", "Paused by an admin.\n"},
        {{{"ok", true}, {"ended", "ended"}, {"message", "The wait ended."}}, 11, "", "The wait ended.\n"},
        {{{"ok", true}, {"ended", "cancelled"}}, 11, "", "\n"},
        // A refusal is no wake.
        {{{"ok", false}, {"message", "unknown op wait"}}, 1, "", "unknown op wait\n"},
    };
    for (const auto& c : cases) {
        const ProgramResult result =
            run({"wait", "wexisting1"}, [&](const FakeLocalRequest&) { return answer(c.reply); });
        EXPECT_EQ(result.code, c.code) << util::dump(c.reply);
        EXPECT_EQ(result.out, c.out) << util::dump(c.reply);
        EXPECT_EQ(result.err, c.err) << util::dump(c.reply);
        // A wait id makes nothing and prints no "Waiting" line.
        EXPECT_EQ(ops(), (std::vector<std::string>{"hold", "wait"}));
    }
}

// Subscribe failures take two shapes: a local refusal (ok false) and a service answer with an
// error status. The wait handler stays silent because none of these runs should get as far as a
// wait.
TEST_F(Wait, RefusedSubscriptions) {
    auto never = [](const FakeLocalRequest&) { return FakeReply::silent(); };
    // The error code not_signed_in maps to exit 13, while a refusal with any other or no error
    // code exits 1, as the next case shows.
    subscribe_reply = {{"ok", false}, {"error", "not_signed_in"}, {"message", "Not signed in to your Personal space."}};
    ProgramResult result = run({"wait", "type=push"}, never);
    EXPECT_EQ(result.code, 13);
    EXPECT_EQ(result.err, "Not signed in to your Personal space.\n");

    subscribe_reply = {{"ok", false}, {"message", "Something else."}};
    EXPECT_EQ(run({"subscribe", "type=push"}, never).code, 1);

    // With a service status of 400, the body's message string is what the program prints.
    subscribe_reply = {{"ok", true}, {"status", 400}, {"body", {{"message", "Unknown type pusj."}}}};
    result = run({"subscribe", "type=pusj"}, never);
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.err, "Unknown type pusj.\n");

    // A 422 body with no message prints its error code instead. A 500 body whose message is a
    // number prints the generic refusal text, even though error is set.
    subscribe_reply = {{"ok", true}, {"status", 422}, {"body", {{"error", "bad_filter"}}}};
    EXPECT_EQ(run({"subscribe", "type=x"}, never).err, "bad_filter\n");
    subscribe_reply = {{"ok", true}, {"status", 500}, {"body", {{"message", 5}, {"error", "x"}}}};
    EXPECT_EQ(run({"subscribe", "type=x"}, never).err, "The service refused it.\n");

    subscribe_reply = made;
    // A successful subscribe prints only the id on stdout and exits 0. --team goes into the
    // request's team field, and the body kind is "subscribe" rather than "wait".
    result = run({"subscribe", "type=push", "--team", "acme"}, never);
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.out, "wnew0001\n");
    EXPECT_EQ(requests[0].request["team"], "acme");
    EXPECT_EQ(requests[0].request["body"]["kind"], "subscribe");
}

// QUILLMERE_MINUTE_MS shortens a minute to 100 ms, so --for 2 gives up after about 200 ms and
// exits 14. The message echoes the hold reply's expiresAt as an ISO UTC time. The rerun command
// uses the program path, the wait id instead of the conditions, the team quoted for a POSIX shell
// ("it's" becomes 'it'\''s') and the original --for.
TEST_F(Wait, StillWaitingWhenItsOwnTimeRunsOut) {
    auto never = [](const FakeLocalRequest&) { return FakeReply::silent(); };
    const std::int64_t expires = 1767225600000;  // 2026-01-01T00:00:00Z
    ProgramResult result = run({"wait", "type=push", "--for", "2", "--team", "it's", "--quiet"}, never,
                               {{"QUILLMERE_MINUTE_MS", "100"}}, {{"ok", true}, {"expiresAt", expires}});
    EXPECT_EQ(result.code, 14);
    EXPECT_EQ(result.err, "");  // --quiet
    const std::string program = QUILLMERE_BIN;
    EXPECT_EQ(result.out,
              "[Quillmere] Still waiting: nothing yet after 2 minutes (wait wnew0001, until 2026-01-01T00:00:00Z). "
              "This command stops by itself before Claude Code's limit for background commands; the wait goes on "
              "at Quillmere and nothing that comes meanwhile is lost. Run this again as a background command:\n" +
                  program + " wait wnew0001 --team 'it'\\''s' --for 2\n");

    // Without --for: 25 minutes, and no --for in the command.
    result = run({"wait", "wexisting1"}, never, {{"QUILLMERE_MINUTE_MS", "8"}});
    // With 8 ms minutes, the default of 25 minutes lasts 200 ms. The default hold reply has a null
    // expiresAt, so the text has no "until" part, and the rerun command carries no --for because
    // none was given.
    EXPECT_EQ(result.code, 14);
    EXPECT_NE(result.out.find("nothing yet after 25 minutes (wait wexisting1). "), std::string::npos) << result.out;
    EXPECT_TRUE(result.out.ends_with(program + " wait wexisting1\n")) << result.out;

    // A fractional --for is echoed as written in the rerun command.
    result = run({"wait", "wexisting1", "--for", "0.5"}, never, {{"QUILLMERE_MINUTE_MS", "100"}});
    EXPECT_TRUE(result.out.ends_with(" --for 0.5\n")) << result.out;
    // Tiny minutes are written as a decimal, in the text and in the command alike.
    result = run({"wait", "wexisting1", "--for", "1e-5"}, never);
    EXPECT_NE(result.out.find("nothing yet after 0.00001 minutes"), std::string::npos) << result.out;
    EXPECT_TRUE(result.out.ends_with(" --for 0.00001\n")) << result.out;
}

// The first wait gets its connection closed with no reply. The program then opens a new connection
// and sends hold again before waiting, so the sequence is hold, wait, hold, wait and the wake from
// the second wait is printed.
TEST_F(Wait, HoldsAgainAfterTheConnectionIsLost) {
    std::atomic<int> waits = 0;
    const ProgramResult result = run({"wait", "wexisting1", "--for", "1"}, [&](const FakeLocalRequest&) {
        if (++waits == 1) return FakeReply::close();
        return answer({{"ok", true}, {"text", "Came after all."}, {"code", 0}});
    });
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.out, "Came after all.\n");
    ASSERT_EQ(ops(), (std::vector<std::string>{"hold", "wait", "hold", "wait"}));
    // requests[1] is the first wait and requests[2] the second hold; they must arrive on different
    // connections.
    EXPECT_NE(requests[1].connection, requests[2].connection);
}

// With QUILLMERE_RESUME_TURN set, the program still subscribes and holds, so the wait exists at
// the service, but it never sends wait. It prints the explanation with the new id on stdout and
// exits 14 at once.
TEST_F(Wait, InsideAResumedTurnItHoldsAndEnds) {
    const ProgramResult result = run({"wait", "type=push"}, [](const FakeLocalRequest&) { return FakeReply::silent(); },
                                     {{"QUILLMERE_RESUME_TURN", "1"}});
    EXPECT_EQ(result.code, 14);
    EXPECT_EQ(result.out,
              "[Quillmere] This turn was started by Quillmere (it resumed this session for an event), so there is "
              "nothing to run in the background: the wait wnew0001 goes on, and Quillmere resumes this session again "
              "when it comes.\n");
    EXPECT_EQ(ops(), (std::vector<std::string>{"subscribe", "hold"}));
}

// A refused hold ends the command before any wait. The sign-in refusal exits 13 with its message
// on stderr, while a different refusal message exits 1.
TEST_F(Wait, AHoldThatFailsEndsTheCommand) {
    ProgramResult result = run({"wait", "wexisting1"}, [](const FakeLocalRequest&) { return FakeReply::silent(); }, {},
                               {{"ok", false}, {"message", "Not signed in to team acme."}});
    EXPECT_EQ(result.code, 13);
    EXPECT_EQ(result.err, "Not signed in to team acme.\n");
    result = run({"wait", "wexisting1"}, [](const FakeLocalRequest&) { return FakeReply::silent(); }, {},
                 {{"ok", false}, {"message", "No such wait."}});
    EXPECT_EQ(result.code, 1);
}

}  // namespace
