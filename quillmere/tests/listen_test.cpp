// `quillmere listen --exec` as the real program: against a scripted resident
// for what it sends and prints per outcome, and end to end with a real
// resident signed in to the service stand-in.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "support/fake_auth.h"
#include "support/fake_refresh.h"
#include "support/fake_resident.h"
#include "support/fake_rest.h"
#include "support/fake_service.h"
#include "support/fake_stream.h"
#include "support/resident_process.h"
#include "support/run_program.h"
#include "support/signed_in.h"
#include "support/temp_home.h"

using namespace testing_support;
using util::Json;

namespace {

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The item's id is what the program sends back as "item" in its "done" request and what the
// command sees as QUILLMERE_DELIVERY.
Json delivery_event(const std::string& id, const std::string& text) {
    return {{"event", "delivery"}, {"item", {{"id", id}, {"kind", "wake"}}}, {"text", text}};
}

// The first reply to "listen", then the events of the stream.
FakeReply listening(const Json& request, const std::vector<Json>& events) {
    // The reply echoes the request's id, so the program can pair it with its "listen". Each event
    // then follows as its own dumped line in the same raw reply.
    const Json reply = {{"ok", true}, {"listening", true}, {"v", 2}, {"id", request["id"]}};
    std::vector<std::string> lines = {util::dump(reply)};
    for (const Json& event : events) lines.push_back(util::dump(event));
    return FakeReply::raw(std::move(lines));
}

// The file's lines.
std::vector<std::string> lines_of(const std::string& text) {
    // getline drops the last newline, so text ending in "\n" gives no empty last line.
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Runs the program against a FakeResident. After each run, `requests` holds the dumped requests
// the resident saw, in the order they came.
class ListenScripted : public ::testing::Test {
protected:
    // The program against a resident that answers "listen" and then pushes
    // the events; `expected` requests are waited for (the last "done" may
    // still be on its way when the program has ended).
    ProgramResult run(std::vector<std::string> args, std::vector<Json> events, std::size_t expected) {
        // "listen" gets the scripted events and "done" gets no answer. Any other op is refused, so
        // a stray request shows in the program's stderr and exit code.
        FakeResident resident(home.file("quillmere.sock"), [&](const FakeLocalRequest& r) {
            const std::string op = util::json_str(r.request, "op");
            if (op == "listen") return listening(r.request, events);
            if (op == "done") return FakeReply::silent();
            return FakeReply::with({{"ok", false}, {"message", "unexpected op " + op}});
        });
        ProgramRun run;
        run.args = std::move(args);
        // With the team and session variables unset, the defaults show in the listen request: team
        // "personal", and session null unless --session is given.
        run.env = {{"QUILLMERE_TEAM", std::nullopt}, {"CLAUDE_CODE_SESSION_ID", std::nullopt}};
        ProgramResult result = run_program(run);
        // Stopping the resident before `expected` requests have come would lose a "done" the
        // program sent just before it exited.
        wait_until([&] { return resident.requests().size() >= expected; });
        resident.stop();
        // Cleared so that each run's list holds only that run's requests.
        requests.clear();
        for (const auto& r : resident.requests()) requests.push_back(util::dump(r.request));
        return result;
    }

    TempHome home;
    std::vector<std::string> requests;
};

TEST_F(ListenScripted, ReportsEachCommandsEnd) {
    // The command exits 3 for d1 and kills its own shell with TERM for d2. For any other delivery
    // it copies stdin to `out`, so only d3's text ends up in the file.
    const std::string out = home.str() + "/out";
    const std::string command =
        "case $QUILLMERE_DELIVERY in d1) exit 3;; d2) kill -TERM $$;; esac; cat > " + out;
    // Three deliveries and one status event are pushed. The status event runs nothing, so four
    // requests are awaited: the listen and one done for each delivery.
    const ProgramResult result =
        run({"listen", "--exec", command, "--session", "s1", "--max", "3"},
            {delivery_event("d1", "one"), {{"event", "status"}}, delivery_event("d2", "two"),
             delivery_event("d3", "three\n")},
            4);
    // Failed or killed commands don't fail listen. The exit code stays 0, and each such outcome is
    // one stderr line naming the command and the delivery.
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, command + ": exited with Some(3) for d1\n" + command + ": exited with None for d2\n");
    EXPECT_EQ(read_file(out), "three\n");
    // A killed command is sent as "was killed" and a nonzero exit as "exited with 3". A command
    // that succeeds sends "fail": null.
    EXPECT_EQ(requests, (std::vector<std::string>{
                            R"({"team":"personal","session":"s1","subs":[],"v":2,"id":2,"op":"listen"})",
                            R"({"item":"d1","fail":"exited with 3","v":2,"id":3,"op":"done"})",
                            R"({"item":"d2","fail":"was killed","v":2,"id":4,"op":"done"})",
                            R"({"item":"d3","fail":null,"v":2,"id":5,"op":"done"})"}));
}

// Two deliveries are pushed, but with --max 0 only d1's done is expected. The team comes from
// --team, and the session stays null.
TEST_F(ListenScripted, WithoutConditionsOrSessionAndWithMaxZero) {
    const ProgramResult result =
        run({"listen", "--exec", "true", "--team", "acme", "--max", "0"},
            {delivery_event("d1", "one"), delivery_event("d2", "two")}, 2);
    // The stream of err is printed only when the code differs.
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(requests, (std::vector<std::string>{
                            R"({"team":"acme","session":null,"subs":[],"v":2,"id":2,"op":"listen"})",
                            R"({"item":"d1","fail":null,"v":2,"id":3,"op":"done"})"}));
}

// A resident that goes away before it answers "listen" is a lost
// connection (made again); a refusal ends the command.
TEST_F(ListenScripted, ALostConnectionIsMadeAgainAndARefusalEnds) {
    // Atomic because the handler runs while the test is inside run_program and reads the count
    // afterwards.
    std::atomic<int> listens = 0;
    Json refusal;
    FakeResident resident(home.file("quillmere.sock"), [&](const FakeLocalRequest& r) {
        const std::string op = util::json_str(r.request, "op");
        if (op == "done") return FakeReply::silent();
        if (op != "listen") return FakeReply::with({{"ok", true}});
        // Once `refusal` is set, every listen gets it; the second run below relies on this.
        if (!refusal.is_null()) return FakeReply::with(refusal);
        // Closing the first listen connection unanswered forces the program to connect again and
        // listen a second time. That is why `listens` ends at 2.
        if (++listens == 1) return FakeReply::close();
        return listening(r.request, {delivery_event("d1", "one")});
    });
    ProgramRun run;
    run.args = {"listen", "--exec", "true", "--max", "1"};
    run.env = {{"QUILLMERE_TEAM", std::nullopt}};
    ProgramResult result = run_program(run);
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(listens, 2);

    // The refusal ends listen at once with code 13 and only the resident's message on stderr.
    refusal = {{"ok", false}, {"message", "Not signed in to Quillmere for your Personal space on this computer."}};
    result = run_program(run);
    EXPECT_EQ(result.code, 13);
    EXPECT_EQ(result.err, "Not signed in to Quillmere for your Personal space on this computer.\n");
}

// The resident on the new connection knows nothing of the subscription
// (it lost its state, say): only listen's own hold brings it back.
TEST_F(ListenScripted, HoldsItsSubscriptionAgainOnEveryNewConnection) {
    // Guards `holding` and `listens`, which requests on different connections may reach at the
    // same time.
    std::mutex mutex;
    std::set<std::uint64_t> holding;  // connections that hold sub1
    int listens = 0;
    FakeResident resident(home.file("quillmere.sock"), [&](const FakeLocalRequest& r) {
        const std::string op = util::json_str(r.request, "op");
        std::lock_guard lock(mutex);
        if (op == "subscribe")
            return FakeReply::with({{"ok", true}, {"status", 201}, {"body", {{"subscription", {{"id", "sub1"}}}}}});
        if (op == "hold") {
            // The set is keyed by connection number, so a hold made on one connection doesn't
            // count for a listen on another.
            if (util::json_str(r.request, "sub") == "sub1") holding.insert(r.connection);
            return FakeReply::with({{"ok", true}});
        }
        if (op == "done") return FakeReply::silent();
        if (op != "listen") return FakeReply::with({{"ok", false}, {"message", "unexpected op " + op}});
        // After the first listen's connection is closed, a listen on the new connection is refused
        // unless sub1 was held on that same connection.
        if (++listens == 1) return FakeReply::close();
        if (!holding.contains(r.connection)) return FakeReply::with({{"ok", false}, {"message", "sub1 isn't held"}});
        return listening(r.request, {delivery_event("d1", "one")});
    });
    ProgramRun run;
    // The `type=test` condition makes the program subscribe before it holds and listens.
    run.args = {"listen", "--exec", "true", "--max", "1", "--session", "s1", "type=test"};
    run.env = {{"QUILLMERE_TEAM", std::nullopt}, {"CLAUDE_CODE_SESSION_ID", std::nullopt}};
    const ProgramResult result = run_program(run);
    EXPECT_EQ(result.code, 0) << result.err;
    // Six requests are expected: the subscribe, a hold and a listen on each of connections 2 and
    // 3, and the done.
    wait_until([&] { return resident.requests().size() >= 6; });
    std::vector<std::string> seen;
    for (const auto& r : resident.requests())
        seen.push_back(fmt::format("{} {} {}", util::json_str(r.request, "op"), r.connection,
                                   util::json_str(r.request, "sub")));
    // Each entry is op, connection and sub. The subscribe goes alone on connection 1, and every
    // later connection starts with the hold before its listen.
    EXPECT_EQ(seen, (std::vector<std::string>{"subscribe 1 ", "hold 2 sub1", "listen 2 ", "hold 3 sub1", "listen 3 ",
                                              "done 3 "}));
}

TEST_F(ListenScripted, NothingToRunIsAUsageError) {
    // A condition without --exec, and --exec without a value, both give exit code 2 with the same
    // message.
    for (std::vector<std::string> args : {std::vector<std::string>{"listen", "type=test"}, {"listen", "--exec"}}) {
        const ProgramResult result = run_program(args);
        EXPECT_EQ(result.code, 2);
        EXPECT_EQ(result.err, "Say what to run: --exec <command>\n");
    }
    // The usage error comes before any resident is started: neither the socket nor the lock file
    // exists afterwards.
    EXPECT_FALSE(std::filesystem::exists(home.file("quillmere.sock")));
    EXPECT_FALSE(std::filesystem::exists(home.file("resident.lock")));
}

// Runs a real resident signed in to the FakeService. The tests push frames through `stream` and
// read the service's requests and stream frames back.
class ListenEndToEnd : public ::testing::Test {
protected:
    void TearDown() override {
        // The listener is ended before the resident is stopped.
        listener.reset();
        stop_resident(home.path());
    }

    std::map<std::string, std::string> service_env() const {
        return {{"QUILLMERE_SERVICE", service.url()}, {"QUILLMERE_SITE", service.url()}};
    }

    void sign_in() {
        // The resident starts with the service URLs in its environment. The personal space is then
        // adopted with an access token from `rest` and a refresh token from `refresh`.
        resident = std::make_unique<Program>(home.path(), resident_options({.env = service_env()}));
        // A resident started later signs in again with the refresh token.
        const Json reply = adopt_space(home.path(), "personal", "Ada", rest.issue_token("personal"), service.url(),
                                       refresh.issue({"personal", "", ""}));
        ASSERT_EQ(reply["ok"], true) << util::dump(reply);
    }

    ProgramRun command(std::vector<std::string> args) const {
        ProgramRun run;
        run.args = std::move(args);
        // Uses the file token store and unsets the team and both session-related variables, so the
        // program falls back to its defaults.
        run.env = {{"QUILLMERE_TOKEN_STORE", "file"},       {"QUILLMERE_SERVICE", service.url()},
                   {"QUILLMERE_SITE", service.url()},       {"QUILLMERE_TEAM", std::nullopt},
                   {"CLAUDE_CODE_SESSION_ID", std::nullopt}, {"CLAUDECODE", std::nullopt}};
        return run;
    }

    // `listen` left running in the background; its output in test.out.
    void start_listener(std::vector<std::string> args) {
        Program::Options options;
        options.args = std::move(args);
        options.env = service_env();
        // Here the team variable is set to empty rather than removed.
        options.env["QUILLMERE_TEAM"] = "";
        listener = std::make_unique<Program>(home.path(), options);
    }

    // The subscriptions that were made at the service.
    std::vector<Json> made() const {
        std::vector<Json> bodies;
        for (const auto& request : service.requests()) {
            // Only POSTs to the personal subscriptions path are kept, so each body is one
            // subscription the program made.
            if (request.method == "POST" && request.path == "/v1/personal/subscriptions") bodies.push_back(request.json());
        }
        return bodies;
    }

    // Waits until a hold frame on the n-th stream lists a subscription; its id.
    std::string held_on(std::uint64_t connection) const {
        // Every frame is scanned each time the predicate runs. The last hold frame on that
        // connection whose subscriptions array ends in a string sets the id. The test treats an
        // empty result as no such frame within 10s.
        std::string id;
        stream.wait_for(
            [&](const std::vector<StreamFrame>& frames) {
                for (const auto& frame : frames) {
                    const Json message = frame.json();
                    const Json* subs = util::field(message, "subscriptions");
                    if (frame.connection == connection && util::json_str(message, "type") == "hold" && subs &&
                        subs->is_array() && !subs->empty() && subs->back().is_string()) {
                        id = subs->back().get<std::string>();
                    }
                }
                return !id.empty();
            },
            10s);
        return id;
    }

    // Waits for the service's acknowledgement of what became of the delivery.
    Json outcome_of(const std::string& delivery) const {
        // Only an ack for this delivery id that has an "outcome" field is taken; other acks are
        // skipped.
        Json found;
        stream.wait_for(
            [&](const std::vector<StreamFrame>& frames) {
                for (const auto& frame : frames) {
                    const Json message = frame.json();
                    if (util::json_str(message, "type") == "ack" && util::json_str(message, "id") == delivery &&
                        util::field(message, "outcome"))
                        found = message;
                }
                return !found.is_null();
            },
            10s);
        return found;
    }

    // The fields of this frame reach the command as the QUILLMERE_* variables checked in
    // SubscribesRunsTheCommandAndHandsTheWake.
    static Json delivery(const std::string& id, const std::string& sub, Json events) {
        return {{"type", "delivery"},
                {"id", id},
                {"subscription", sub},
                {"kind", "wake"},
                {"reason", "event"},
                {"session", {{"id", "the-session"}}},
                {"lines", "Wake " + id + " came."},
                {"fields", {{"events", std::move(events)}}}};
    }

    // One event whose type, source and subject become QUILLMERE_EVENT_TYPE, QUILLMERE_SOURCE and
    // QUILLMERE_FIELDS. Its kind, type, conclusion and branch make up QUILLMERE_SUMMARY.
    static Json ci_event() {
        return Json::array({{{"type", "workflow_run"},
                             {"sourceKind", "github"},
                             {"source", "acme/web"},
                             {"subject", {{"branch", "main"}, {"conclusion", "failure"}}}}});
    }

    TempHome home;
    FakeService service;
    FakeAuthServer auth{service};
    FakeRefresh refresh{auth};
    FakeRest rest{service};
    FakeStream stream{service};
    std::unique_ptr<Program> resident;
    std::unique_ptr<Program> listener;
};

TEST_F(ListenEndToEnd, SubscribesRunsTheCommandAndHandsTheWake) {
    ASSERT_NO_FATAL_FAILURE(sign_in());
    const std::string out = home.str() + "/wake.txt", env = home.str() + "/env.txt";
    // The shell's environment as it was started (what sh passes on to env(1) is in its own order).
    auto listen = std::async(std::launch::async, [run = command({"listen", "--exec",
                                                                  "cat > " + out + "; tr '\\0' '\\n' < /proc/$$/environ | grep ^QUILLMERE_ > " + env,
                                                                  "--max", "1", "type=test"})] {
        return run_program(run);
    });
    // listen runs on another thread, so the test waits for its hold on the first stream before
    // pushing anything.
    const std::string id = held_on(1);
    ASSERT_FALSE(id.empty()) << "the service never heard of the subscription";
    const std::vector<Json> bodies = made();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["kind"], "subscribe");
    EXPECT_EQ(bodies[0]["agent"]["kind"], "custom");
    const std::string session = util::json_str(bodies[0]["session"], "id");
    // The session the program makes up is "listen-" followed by eight more characters, 15 in all.
    EXPECT_TRUE(session.starts_with("listen-") && session.size() == 15) << session;

    // With --max 1, this one delivery ends the run.
    stream.push(delivery("d1", id, ci_event()));
    const ProgramResult result = listen.get();
    EXPECT_EQ(result.code, 0);
    // On success, stderr holds only the line with the subscription id, the session and the cancel
    // command.
    EXPECT_EQ(result.err, "Subscribed (" + id + ", session " + session + "). Cancel it with: quillmere cancel " + id + "\n");
    EXPECT_NE(read_file(out).find("Wake d1 came."), std::string::npos) << read_file(out);
    std::vector<std::string> vars = lines_of(read_file(env));
    ASSERT_GE(vars.size(), 10u) << read_file(env);
    // Only the last ten lines are compared, so QUILLMERE_ variables the program itself inherited
    // don't matter.
    vars.erase(vars.begin(), vars.end() - 10);
    EXPECT_EQ(vars, (std::vector<std::string>{
                        "QUILLMERE_TEAM=personal", "QUILLMERE_DELIVERY=d1", "QUILLMERE_SUBSCRIPTION=" + id,
                        "QUILLMERE_KIND=wake", "QUILLMERE_REASON=event", "QUILLMERE_SESSION=the-session",
                        "QUILLMERE_EVENT_TYPE=workflow_run", "QUILLMERE_SOURCE=acme/web",
                        R"(QUILLMERE_FIELDS={"branch":"main","conclusion":"failure"})",
                        "QUILLMERE_SUMMARY=github workflow_run failure on main"}));
    const Json ack = outcome_of("d1");
    // The command exited 0, so the service is told "handed".
    EXPECT_EQ(ack["outcome"], "handed") << util::dump(ack);
}

TEST_F(ListenEndToEnd, AFailedCommandIsReportedAndTheNextWakeStillRuns) {
    ASSERT_NO_FATAL_FAILURE(sign_in());
    const std::string out = home.str() + "/facts.txt";
    // d1 exits 3. Any other delivery writes the event type, source and fields, joined by "|".
    const std::string command = "test \"$QUILLMERE_DELIVERY\" != d1 || exit 3; "
                                "printf '%s|%s|%s' \"$QUILLMERE_EVENT_TYPE\" \"$QUILLMERE_SOURCE\" "
                                "\"$QUILLMERE_FIELDS\" > " + out;
    // An unreadable --max sets no limit.
    start_listener({"listen", "--exec", command, "--max", "lots", "type=test"});
    const std::string id = held_on(1);
    ASSERT_FALSE(id.empty()) << read_file(home.file("test.out"));

    // The ack's reason is the same text a failed "done" carries. The line naming the command goes
    // to the listener's output file, test.out.
    stream.push(delivery("d1", id, ci_event()));
    Json ack = outcome_of("d1");
    EXPECT_EQ(ack["outcome"], "failed") << util::dump(ack);
    EXPECT_EQ(ack["reason"], "exited with 3");
    EXPECT_NE(read_file(home.file("test.out")).find(command + ": exited with Some(3) for d1\n"), std::string::npos);

    // No events: the event's variables are empty and the fields "{}".
    Json bare = delivery("d2", id, nullptr);
    // An empty object for fields makes QUILLMERE_FIELDS exactly "{}", which the expected "||{}"
    // relies on.
    bare["fields"] = Json::object();
    stream.push(bare);
    ack = outcome_of("d2");
    EXPECT_EQ(ack["outcome"], "handed") << util::dump(ack);
    EXPECT_EQ(read_file(out), "||{}");
    // Without a readable --max there is no limit, so the listener keeps running after two
    // deliveries.
    EXPECT_TRUE(listener->running());
}

TEST_F(ListenEndToEnd, ComesBackAfterTheResidentStops) {
    ASSERT_NO_FATAL_FAILURE(sign_in());
    const std::string out = home.str() + "/wake.txt";
    auto listen = std::async(std::launch::async, [run = command({"listen", "--exec", "cat > " + out, "--max", "1",
                                                                  "type=test"})] { return run_program(run); });
    const std::string id = held_on(1);
    ASSERT_FALSE(id.empty());

    // `stop` ends the resident that listen is connected to; its exit code must be 0.
    const ProgramResult stop = run_program(command({"stop"}));
    EXPECT_EQ(stop.code, 0) << stop.err;
    EXPECT_EQ(resident->wait_exit(), 0);

    // listen starts a resident of its own, which holds the subscription at the service again.
    EXPECT_EQ(held_on(2), id) << read_file(home.file("quillmere.log"));
    // d2 is pushed only once the stream reports one open connection, so it goes to the new
    // resident.
    EXPECT_TRUE(wait_until([&] { return stream.open_count() == 1; }, 10s));
    stream.push(delivery("d2", id, ci_event()));
    const ProgramResult result = listen.get();
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_NE(read_file(out).find("Wake d2 came."), std::string::npos);
    // Reconnecting doesn't create a second subscription: the service got a single POST.
    EXPECT_EQ(made().size(), 1u);
    // Two resident starts are logged: the one from sign_in and the one listen started.
    EXPECT_EQ(log_lines_with(home.path(), "resident 0.6.9 started").size(), 2u);
}

}  // namespace
