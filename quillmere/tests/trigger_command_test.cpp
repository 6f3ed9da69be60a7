// `quillmere trigger` end to end: the real program and a real resident
// signed in to the service stand-in with "adopt". The person types the
// commands from a detached client (no Claude Code above it), an agent runs
// them as the Bash tool of the stand-in `claude`.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "mcp/describe_trigger.h"
#include "resume/permission_mode.h"
#include "support/fake_claude.h"
#include "support/fake_rest.h"
#include "support/fake_service.h"
#include "support/fake_stream.h"
#include "support/json_text.h"
#include "support/resident_process.h"
#include "support/run_program.h"
#include "support/signed_in.h"
#include "support/temp_home.h"
#include "support/test_client.h"
#include "util/addresses.h"

namespace fs = std::filesystem;
using namespace testing_support;
using util::Json;

namespace {

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Fixture for the command tests. SetUp starts a resident against FakeService and adopts the space
// "personal". Each test then runs the command in one of two ways: as the person, detached from any
// `claude`, or as an agent inside FakeClaude's fake-exec. It checks the non-GET trigger requests
// the service recorded, the subs saved in state.json, the stream's holds and the log.
class TriggerCommand : public ::testing::Test {
protected:
    void SetUp() override {
        // Probes that a detached run works here. kDetachedSkip means this environment cannot
        // detach, so the test is skipped rather than failed; any other nonzero code fails setup.
        const ProgramResult probe = run_detached(ProgramRun{.args = {}, .program = "/bin/true"});
        if (probe.code == kDetachedSkip) GTEST_SKIP() << probe.err;
        ASSERT_EQ(probe.code, 0) << probe.err;

        // The sub folder lets a test pass `--folder sub`. The transcript of session S records
        // permissionMode plan, so an agent in S is later capped at plan:
        // AnAgentGetsAtMostItsSessionsMode expects sessionMode
        // {"mode":"plan","source":"transcript"}.
        fs::create_directories(work() / "sub");
        write_file(config() / "projects" / "-w" / "S.jsonl",
                   R"({"type":"user","isSidechain":false,"permissionMode":"plan"})" "\n");
        // When FakeClaude runs a command through fake-exec it reports session S, so every agent()
        // run appears to come from S.
        fake.set_scenario({{"exec", {{"sessionId", "S"}}}});
        // The resident must be running before adopt_space, which reaches it through the same home.
        resident = std::make_unique<Program>(home.path(), resident_options({.env = resident_env()}));
        // Signs in to "personal" with a token FakeRest issued. Without ok=true no later trigger
        // request has a space to go to.
        const Json reply = adopt_space(home.path(), "personal", "Ada", rest.issue_token("personal"), service.url());
        ASSERT_EQ(reply["ok"], true) << util::dump(reply);
    }

    // A 0ms connect returns at once when the resident is already gone. Otherwise the resident is
    // asked to stop, and teardown waits for its socket file to vanish so nothing is left running.
    void TearDown() override {
        if (auto client = Client::connect(socket_in(home.path()), 0ms)) {
            client->request({{"op", "stop"}, {"id", 1}});
            wait_until([&] { return !fs::exists(socket_in(home.path())); });
        }
    }

    // Canonical, so that expected folder strings match the resolved paths the program prints,
    // saves and logs.
    fs::path work() const { return fs::canonical(home.path()) / "work"; }
    fs::path config() const { return home.file("claude"); }

    // The resident's own environment points at FakeService and FakeClaude; CLAUDE_CONFIG_DIR is
    // set to an empty string.
    std::map<std::string, std::string> resident_env() const {
        return {{"QUILLMERE_SERVICE", service.url()},
                {"QUILLMERE_SITE", service.url()},
                {"QUILLMERE_CLAUDE", FakeClaude::program().string()},
                {"CLAUDE_CONFIG_DIR", ""}};
    }

    // Every command runs in work() against FakeService with a file token store. The nullopt
    // entries take those variables out of the environment, so a surrounding session's team, resume
    // turn or session id cannot reach the run.
    ProgramRun command(std::vector<std::string> args, Env extra = {}) const {
        ProgramRun run;
        run.args = std::move(args);
        run.folder = work().string();
        run.env = {{"QUILLMERE_TOKEN_STORE", "file"},
                   {"QUILLMERE_SERVICE", service.url()},
                   {"QUILLMERE_SITE", service.url()},
                   {"QUILLMERE_CLAUDE", FakeClaude::program().string()},
                   {"SHELL", "/bin/sh"},
                   {"QUILLMERE_TEAM", std::nullopt},
                   {"QUILLMERE_RESUME_TURN", std::nullopt},
                   {"CLAUDE_CODE_SESSION_ID", std::nullopt},
                   {"CLAUDECODE", std::nullopt},
                   {"CLAUDE_CONFIG_DIR", std::nullopt}};
        // Extras are appended after the defaults. agent() relies on this to give CLAUDE_CONFIG_DIR
        // a value, even though the defaults list it as removed.
        run.env.insert(run.env.end(), extra.begin(), extra.end());
        return run;
    }

    // Typed by the person.
    ProgramResult person(std::vector<std::string> args, std::string input = "") const {
        ProgramRun run = command(std::move(args));
        // The input goes to the program's standard input. The bypass test uses this to show that a
        // piped answer is not taken as the person's word.
        run.input = std::move(input);
        return run_detached(run);
    }

    // Run by an agent in session S, whose transcript says plan, as its Bash tool.
    ProgramResult agent(std::vector<std::string> args) const {
        // fake-exec makes FakeClaude run the real program as its Bash tool.
        // CLAUDE_CONFIG_DIR=config() is where the program finds session S's transcript.
        args.insert(args.begin(), {"fake-exec", QUILLMERE_BIN});
        ProgramRun run = command(std::move(args), {{"CLAUDE_CONFIG_DIR", config().string()}});
        run.program = FakeClaude::program().string();
        // run_program, not run_detached, so the command stays a child of FakeClaude.
        return run_program(run);
    }

    // The person makes a trigger and gives its id.
    std::string made_by_person(std::vector<std::string> extra = {}) {
        // Extras go after the condition type=push. With no --each the trigger repeats "once", as
        // the list test expects.
        std::vector<std::string> args = {"trigger", "create", "--name", "Fix CI", "--prompt", "go", "type=push"};
        args.insert(args.end(), extra.begin(), extra.end());
        const ProgramResult made = person(args);
        EXPECT_EQ(made.code, 0) << made.err;
        // The command prints the id and one newline. An empty output, from a failed create that
        // the EXPECT above already reported, yields an empty id.
        return made.out.empty() ? std::string() : made.out.substr(0, made.out.size() - 1);
    }

    Json saved_subs() const { return parse(read_file(home.file("state.json")))["subs"]; }

    // GETs are left out, so listing never changes the counts. The tests count only creates,
    // PATCHes and DELETEs.
    std::vector<FakeRequest> trigger_requests() const {
        std::vector<FakeRequest> found;
        for (const auto& request : service.requests()) {
            if (request.path.starts_with("/v1/personal/triggers") && request.method != "GET") found.push_back(request);
        }
        return found;
    }

    // Whether the newest hold the stream heard lists the id, once it came to say so.
    bool newest_hold_lists(const std::string& id, bool listed) const {
        // Frames are walked newest first, and the first hold found decides the result; older holds
        // are never consulted. With no hold yet the result is false, and wait_for keeps polling
        // for up to 10s. After a cancel this therefore waits for a hold that no longer lists the
        // id.
        return stream.wait_for(
            [&](const std::vector<StreamFrame>& frames) {
                for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
                    const Json message = it->json();
                    if (util::json_str(message, "type") != "hold") continue;
                    const Json& ids = message["subscriptions"];
                    return (std::find(ids.begin(), ids.end(), Json(id)) != ids.end()) == listed;
                }
                return false;
            },
            10s);
    }

    std::string log() const { return read_file(home.file("quillmere.log")); }

    // Declaration order matters: rest and stream are built from service, so service must come
    // first.
    TempHome home;
    FakeService service;
    FakeRest rest{service};
    FakeStream stream{service};
    FakeClaude fake;
    std::unique_ptr<Program> resident;
};

// Passes every option at once. The prompt is read from work()/task.md through @, and --folder sub
// resolves against work(). The requested 1000 days are capped at 400: 400 × 86400 = 34,560,000
// seconds.
TEST_F(TriggerCommand, ThePersonMakesATriggerFromATerminal) {
    write_file(work() / "task.md", "Fix the build.\n- every test\n");
    const ProgramResult made = person({"trigger", "create", "--name", "Fix CI", "--prompt", "@task.md", "--folder",
                                       "sub", "--mode", "acceptEdits", "--model", "haiku", "--each", "--days", "1000",
                                       "type=workflow_run", "branch=main"});
    ASSERT_EQ(made.code, 0) << made.err;
    // The id alone goes to stdout, followed by one newline. The sentence for the person goes to
    // stderr.
    const std::string id = made.out.substr(0, made.out.size() - 1);
    EXPECT_EQ(made.out, id + "\n");
    const std::string folder = (work() / "sub").string();
    EXPECT_EQ(made.err, fmt::format("Trigger “Fix CI” made (each time): when it fires, a new Claude Code session "
                                    "starts in {} in {}.\n",
                                    folder, resume::PermissionMode::describe("acceptEdits")));

    const std::vector<FakeRequest> sent = trigger_requests();
    ASSERT_EQ(sent.size(), 1u);
    const Json body = sent[0].json();
    // The body's key order is checked exactly. Folder, model and mode are absent from it; they are
    // kept only in the local record's run.
    EXPECT_EQ(keys_of(body), (std::vector<std::string>{"name", "prompt", "want", "repeat", "expires_in", "via", "agent"}));
    EXPECT_EQ(body["prompt"], "Fix the build.\n- every test\n");
    EXPECT_EQ(body["repeat"], "each");
    EXPECT_EQ(body["expires_in"], 34560000);  // 400 days at most
    EXPECT_EQ(body["via"], "person");
    EXPECT_EQ(util::dump(body["agent"]), R"({"kind":"claude-code"})");
    EXPECT_NE(util::dump(body["want"]).find("workflow_run"), std::string::npos);

    // The record has 17 keys. sessionMode is null because no session made this trigger.
    const Json record = saved_subs()[id];
    EXPECT_EQ(keys_of(record).size(), 17u);
    EXPECT_EQ(record["via"], "person");
    EXPECT_EQ(record["madeBy"], "a terminal");
    EXPECT_EQ(record["sessionMode"], nullptr);
    // configDir is null because the person's environment has no CLAUDE_CONFIG_DIR. path is copied
    // from the record itself, so only its place among the keys is checked.
    EXPECT_EQ(util::dump(record["run"]),
              util::dump(Json{{"agent", "claude-code"},
                              {"folder", folder},
                              {"configDir", nullptr},
                              {"claude", FakeClaude::program().string()},
                              {"path", record["run"]["path"]},
                              {"model", "haiku"},
                              {"mode", "acceptEdits"}}));
    // The resident must announce the new id in a hold on the stream.
    EXPECT_TRUE(newest_hold_lists(id, true));
    EXPECT_NE(log().find("trigger " + id + " (“Fix CI”) made by a terminal: fires run in " + folder +
                         " in acceptEdits mode, model haiku"),
              std::string::npos)
        << log();

    const ProgramResult listed = person({"trigger", "list"});
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_TRUE(listed.out.starts_with("Ada · " + id + " · “Fix CI” · each time · active · when ")) << listed.out;
    EXPECT_NE(listed.out.find(" · runs in " + folder + " (acceptEdits mode, haiku) · never fired · until "),
              std::string::npos)
        << listed.out;
}

// Session S is in plan. Asking for default exceeds that, so the command exits 1 before any request
// reaches the service. Asking for plan succeeds, and the record keeps the session, the mode's
// source and the agent's config folder.
TEST_F(TriggerCommand, AnAgentGetsAtMostItsSessionsMode) {
    const ProgramResult refused = agent({"trigger", "create", "--name", "N", "--prompt", "go", "--mode", "default"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err, "A trigger made by an agent runs at most in the mode of the session that made it (plan); "
                           "default is more than that. Ask for plan or less, or ask the person to make it in the "
                           "Quillmere app.\n");
    EXPECT_TRUE(trigger_requests().empty());

    const ProgramResult made = agent({"trigger", "create", "--name", "N", "--prompt", "go", "--mode", "plan"});
    ASSERT_EQ(made.code, 0) << made.err;
    const Json record = saved_subs()[made.out.substr(0, made.out.size() - 1)];
    EXPECT_EQ(record["via"], "agent");
    EXPECT_EQ(record["bySession"], "S");
    EXPECT_EQ(util::dump(record["sessionMode"]), R"({"mode":"plan","source":"transcript"})");
    EXPECT_EQ(record["madeBy"], "an agent (session S)");
    EXPECT_EQ(record["run"]["configDir"], config().string());
    EXPECT_EQ(trigger_requests().back().json()["via"], "agent");
}

// bypassPermissions needs both a terminal and a typed confirmation. A piped "bypass" exits 2
// without prompting.
TEST_F(TriggerCommand, BypassPermissionsOnlyFromThePersonAtATerminal) {
    const std::string create = fmt::format("{} trigger create --name Wide --prompt go --mode bypassPermissions "
                                           "type=push",
                                           QUILLMERE_BIN);
    const ProgramResult piped = person({"trigger", "create", "--name", "Wide", "--prompt", "go", "--mode",
                                        "bypassPermissions", "type=push"},
                                       "bypass\n");
    EXPECT_EQ(piped.code, 2);
    EXPECT_EQ(piped.err, "bypassPermissions can only be chosen by the person: type this command in a terminal (not "
                         "in an agent's session), or use the Quillmere app.\n");
    EXPECT_TRUE(trigger_requests().empty());

    // In a terminal that `script` gives it, answered by the person.
    ProgramRun typed = command({"-qec", create, "/dev/null"});
    typed.program = "/usr/bin/script";
    typed.input = "no\n";
    const ProgramResult declined = run_detached(typed);
    EXPECT_EQ(declined.code, 1) << declined.out;
    EXPECT_NE(declined.out.find("Type bypass to make it anyway: \r\n"), std::string::npos) << declined.out;
    EXPECT_NE(declined.out.find("Not made."), std::string::npos) << declined.out;
    EXPECT_TRUE(trigger_requests().empty());

    // An answer with spaces around "bypass" is accepted.
    typed.input = " bypass \n";
    const ProgramResult confirmed = run_detached(typed);
    ASSERT_EQ(confirmed.code, 0) << confirmed.out;
    ASSERT_EQ(trigger_requests().size(), 1u);
    EXPECT_NE(log().find(" runs in bypassPermissions: chosen and confirmed by the person (a terminal)"),
              std::string::npos)
        << log();

    // Over the socket: the person's word from a child of `claude`, and a
    // confirmation that is a text from the person.
    const Json request = {{"v", 2},     {"id", 1},          {"op", "trigger_create"},
                          {"by", "person"}, {"from", "a terminal"},
                          {"run", {{"folder", work().string()}, {"mode", "bypassPermissions"}}},
                          {"confirmed", true}};
    ProgramRun from_agent;
    from_agent.program = FakeClaude::program().string();
    from_agent.args = request_words(socket_in(home.path()), request);
    from_agent.args.insert(from_agent.args.begin(), {"fake-exec", TEST_CLIENT_BIN});
    EXPECT_EQ(parse(run_program(from_agent).out)["error"], "not_the_person");

    Json as_text = request;
    as_text["confirmed"] = "true";
    EXPECT_EQ(parse(request_detached(socket_in(home.path()), as_text).out)["error"], "confirm");
    EXPECT_EQ(trigger_requests().size(), 1u);
}

TEST_F(TriggerCommand, RefusalsReachThePerson) {
    const std::vector<std::string> create = {"trigger", "create", "--name", "N", "--prompt", "go"};
    // Each case runs its script first to set FakeRest's answer to the POST. The first two cases do
    // no scripting, because they fail locally.
    struct Case {
        const char* what;
        std::function<void()> script;
        std::vector<std::string> extra;
        std::string err;
    };
    const Case cases[] = {
        {"a mode in the wrong case", [] {}, {"--mode", "Plan"},
         "`Plan` isn't a permission mode (plan, default, dontAsk, acceptEdits, auto, bypassPermissions).\n"},
        {"a model that is no model", [] {}, {"--model", "-x"},
         "A model is its alias or id (haiku, sonnet, opus, claude-…).\n"},
        {"409 from the service",
         [&] { rest.script("POST", "/triggers", 409, {{"error", "taken"}, {"message", "That name is taken."}}); },
         {},
         "That name is taken.\n"},
        {"500 that is not JSON", [&] { rest.script_text("POST", "/triggers", 500, "oops"); }, {},
         "The service refused it (500).\n"},
        {"201 without an id", [&] { rest.script("POST", "/triggers", 201, {{"trigger", {{"name", "N"}}}}); }, {},
         "The service answered without an id for the trigger.\n"},
    };
    // Each refusal must exit 1, write only the given message to stderr, and print no id.
    for (const auto& c : cases) {
        c.script();
        std::vector<std::string> args = create;
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const ProgramResult refused = person(args);
        EXPECT_EQ(refused.code, 1) << c.what;
        EXPECT_EQ(refused.err, c.err) << c.what;
        EXPECT_EQ(refused.out, "") << c.what;
    }
    const Json subs = saved_subs();
    // No failed attempt may leave a record of kind trigger behind.
    for (const auto& [id, record] : subs.items()) EXPECT_NE(record["kind"], "trigger") << id;

    const ProgramResult missing = person({"trigger", "create", "--name", "N", "--prompt", "@nope.md"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.err, "Can't read nope.md: No such file or directory\n");
    const ProgramResult no_folder = person({"trigger", "create", "--name", "N", "--prompt", "go", "--folder", "gone"});
    EXPECT_EQ(no_folder.err, "The folder " + work().string() + "/gone isn't on this computer.\n");
    // Of the five cases, only the 409, the 500 and the 201 without an id reached the service. The
    // missing @file and the missing folder never did.
    EXPECT_EQ(trigger_requests().size(), 3u);  // only the three the service answered
}

// With no triggers, the list command prints a fixed sentence. With --json it prints the reply
// pretty-dumped plus one newline, and each trigger carries its local record.
TEST_F(TriggerCommand, ListShowsEveryTriggerAndEachSpacesTrouble) {
    const ProgramResult none = person({"trigger", "list"});
    EXPECT_EQ(none.code, 0) << none.err;
    EXPECT_EQ(none.out, "No triggers of yours.\n");

    const std::string id = made_by_person();
    const ProgramResult json = person({"trigger", "list", "--json"});
    const Json reply = parse(json.out);
    EXPECT_EQ(json.out, util::dump_pretty(reply) + "\n");
    ASSERT_EQ(reply["triggers"].size(), 1u);
    EXPECT_EQ(reply["triggers"][0]["local"]["madeBy"], "a terminal");

    // The service fails: the trigger kept here is still listed, the trouble
    // goes to standard error, and the command succeeds.
    rest.script("GET", "/triggers", 500, {{"message", "Down for a minute."}});
    const ProgramResult troubled = person({"trigger", "list", "--team", ""});
    EXPECT_EQ(troubled.code, 0);
    EXPECT_EQ(troubled.err, "personal: Down for a minute.\n");
    EXPECT_TRUE(troubled.out.starts_with("Ada · " + id + " · “Fix CI” · once · unknown · when — · runs in ")) << troubled.out;
}

TEST_F(TriggerCommand, PauseResumeAndCancel) {
    const std::string id = made_by_person();
    ASSERT_TRUE(newest_hold_lists(id, true));

    // pausedByOwner holds an integer while paused and is cleared on resume. Cancel sets endedWhy,
    // and the next hold drops the id.
    EXPECT_EQ(person({"trigger", "pause", id}).out, "Paused trigger " + id + ".\n");
    EXPECT_TRUE(saved_subs()[id]["pausedByOwner"].is_number_integer());
    EXPECT_EQ(person({"trigger", "resume", id}).out, "Resumed trigger " + id + ".\n");
    EXPECT_EQ(saved_subs()[id]["pausedByOwner"], nullptr);
    EXPECT_EQ(person({"trigger", "cancel", id}).out, "Cancelled trigger " + id + ".\n");
    EXPECT_EQ(saved_subs()[id]["endedWhy"], "cancelled");
    EXPECT_TRUE(newest_hold_lists(id, false));

    const std::vector<FakeRequest> sent = trigger_requests();
    // sent[0] is the create, so the pause, resume and cancel are entries 1 to 3.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[1].method + " " + sent[1].path + " " + sent[1].body,
              "PATCH /v1/personal/triggers/" + id + R"( {"paused":true})");
    EXPECT_EQ(sent[2].body, R"({"paused":false})");
    EXPECT_EQ(sent[3].method + " " + sent[3].path, "DELETE /v1/personal/triggers/" + id);

    // The service no longer knows it: ended here all the same; unknown here too: refused.
    EXPECT_EQ(person({"trigger", "cancel", id}).code, 0);
    const ProgramResult unknown = person({"trigger", "cancel", "gunknown1"});
    EXPECT_EQ(unknown.code, 1);
    EXPECT_EQ(unknown.err, "No trigger gunknown1 of yours in this team.\n");

    // These malformed ids are refused with exit 1 and a message naming the "g…" form. After them
    // the total is six non-GET trigger requests.
    for (const std::string bad : {"gabc12", "tabcdefg", "gabc.def"}) {
        const ProgramResult refused = person({"trigger", "pause", bad});
        EXPECT_EQ(refused.code, 1);
        EXPECT_EQ(refused.err, bad + " isn't a trigger's id (g…).\n");
    }
    EXPECT_EQ(trigger_requests().size(), 6u);
}

// An agent may not cancel a trigger the person made. The refusal names the site host where the
// person can do it. The agent can cancel one its own session made, and the person's trigger stays
// unended.
TEST_F(TriggerCommand, AnAgentCancelsOnlyItsOwnSessionsTrigger) {
    const std::string persons = made_by_person();
    const ProgramResult refused = agent({"trigger", "cancel", persons});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err, "An agent changes only the triggers its own session made; " + persons +
                               " wasn't made by this session. The person can, in the Quillmere app or on " +
                               util::site_host() + ".\n");

    const ProgramResult made = agent({"trigger", "create", "--name", "Mine", "--prompt", "go", "--mode", "plan"});
    ASSERT_EQ(made.code, 0) << made.err;
    const std::string own = made.out.substr(0, made.out.size() - 1);
    EXPECT_EQ(agent({"trigger", "cancel", own}).out, "Cancelled trigger " + own + ".\n");
    EXPECT_EQ(saved_subs()[own]["endedWhy"], "cancelled");
    EXPECT_EQ(saved_subs()[persons]["ended"], nullptr);
}

// Runs without the fixture or a resident. Usage and argument errors exit 2. An unknown word such
// as "fire" gets the same usage line as no word at all. A blank name or prompt counts as missing,
// and a bare word without "=" is not a condition.
TEST(TriggerUsage, WordsAndIdsThatAreMissing) {
    const ProgramResult nothing = run_program({"trigger"});
    EXPECT_EQ(nothing.code, 2);
    EXPECT_EQ(nothing.err, "quillmere trigger create | list | cancel | pause | resume   (quillmere help)\n");
    EXPECT_EQ(run_program({"trigger", "fire"}).err, nothing.err);
    const ProgramResult no_id = run_program({"trigger", "resume"});
    EXPECT_EQ(no_id.code, 2);
    EXPECT_EQ(no_id.err, "quillmere trigger resume <trigger id> [--team <…>]\n");
    const ProgramResult no_name = run_program({"trigger", "create", "--name", " ", "--prompt", "x"});
    EXPECT_EQ(no_name.code, 2);
    EXPECT_EQ(no_name.err, "Give the trigger a name: --name \"Fix CI on main\".\n");
    const ProgramResult no_task = run_program({"trigger", "create", "--name", "N", "--prompt", " "});
    EXPECT_EQ(no_task.err, "Say what the new session should do: --prompt \"…\" (or --prompt @file).\n");
    const ProgramResult no_condition = run_program({"trigger", "create", "--name", "N", "--prompt", "x", "branch"});
    EXPECT_EQ(no_condition.code, 2);
}

}  // namespace
