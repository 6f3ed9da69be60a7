// A trigger's wake starts a new, unattended Claude Code session, end to end:
// the real resident signed in to the service stand-in, a trigger made by
// `quillmere trigger create` from inside a session in plan mode, and the
// stand-in `claude` that records each call; then what came of the session
// in the queue, the wake log, the trigger's record, the acknowledgement, the
// attention list and the notices.

#include <gtest/gtest.h>

#include <signal.h>

#include <regex>
#include <thread>

#include <fmt/format.h>

#include "support/delivery_road.h"
#include "support/json_text.h"
#include "util/records.h"
#include "util/text.h"

namespace fs = std::filesystem;
using namespace testing_support;
using util::Json;

namespace {

// Starts with "- ". It is passed as --prompt and must open the prompt the fired session receives.
const std::string kTask = "- fix the build";

// The exact header the program puts after the task in a fired session's prompt. Any change to the
// program's wording must be mirrored here.
std::string header(const std::string& name, const std::string& id) {
    return fmt::format(
        "[Quillmere] This session was started by your Quillmere trigger “{}” ({}) for the event below. Nobody is at "
        "the keyboard: no one can answer a question, and anything that needs an approval is denied automatically. "
        "Don't start `quillmere wait` in it — Quillmere starts a new session for the next fire.",
        name, id);
}

// A wake's payload: the trigger's fields, plus one workflow_run event. name is optional so that a
// test can send a fire whose name the resident must supply itself.
Json trigger_fields(const std::optional<std::string>& name, const std::string& prompt) {
    Json trigger = Json::object();
    if (name) trigger["name"] = *name;
    trigger["prompt"] = prompt;
    trigger["repeat"] = "each";
    return Json{{"trigger", trigger}, {"events", Json::array({{{"type", "workflow_run"}, {"title", "CI failed"}}})}};
}

// Fixture for the fire tests. DeliveryRoad and the support headers provide the home, the services,
// FakeClaude, starting and stopping the resident, wakes, acks and readers of its state. SetUp adds
// the canonical folder F and session S in plan mode. A test scripts FakeClaude's turn, starts the
// resident, makes a trigger as S's agent, pushes a wake, then reads the outcome everywhere it is
// recorded.
class TriggerFire : public ::testing::Test, protected DeliveryRoad {
protected:
    void SetUp() override {
        folder = fs::canonical(home.path()) / "F";
        fs::create_directories(folder);
        session_folder("S", "plan");
    }

    // The stand-in's scenario: the headless turn's script, and the session
    // its Bash tool runs commands in.
    void script(const Json& turn) const { fake.set_scenario({{"turn", turn}, {"exec", {{"sessionId", "S"}}}}); }

    // `quillmere trigger create` run by the agent of session S (plan mode)
    // through the stand-in's Bash tool; the new trigger's id.
    std::string make_trigger(const fs::path& where, const std::string& name = "Fix CI") {
        // Runs as S's agent, so the trigger is agent-made and capped at plan. That is why it asks
        // for exactly plan, with model haiku. The trimmed stdout is the new id.
        ProgramRun run;
        run.program = FakeClaude::program().string();
        run.args = {"fake-exec", QUILLMERE_BIN, "trigger", "create", "--name", name, "--prompt", kTask, "--folder",
                    where.string(), "--mode", "plan", "--model", "haiku", "type=workflow_run"};
        run.env = {{"QUILLMERE_TOKEN_STORE", "file"},       {"QUILLMERE_SERVICE", service.url()},
                   {"QUILLMERE_SITE", service.url()},       {"QUILLMERE_TEAM", std::nullopt},
                   {"QUILLMERE_RESUME_TURN", std::nullopt}, {"CLAUDE_CONFIG_DIR", config.string()},
                   {"QUILLMERE_CLAUDE", FakeClaude::program().string()}};
        const ProgramResult made = run_program(run);
        EXPECT_EQ(made.code, 0) << made.err;
        return util::trim(made.out);
    }

    // Polls log_entry for up to 20s until its outcome matches. It returns the last entry read even
    // on timeout, so failing checks show what was actually there.
    Json entry_when(const std::string& id, const std::string& outcome) const {
        Json found;
        wait_until(
            [&] {
                found = log_entry(id);
                return util::json_str(found, "outcome") == outcome;
            },
            20s);
        return found;
    }

    // The newest wake-log entry of the delivery as the resident holds it now
    // (op "wakes"), before it is saved.
    Json live_entry(const std::string& id) const {
        auto client = Client::connect(socket_in(home.path()));
        if (!client) return nullptr;
        const Json reply = client->request({{"v", 2}, {"id", 1}, {"op", "wakes"}});
        for (const auto& entry : util::field_or_null(reply, "entries"))
            if (util::json_str(entry, "id") == id) return entry;
        return nullptr;
    }

    // Returns the first attention entry in state.json with this "what", or null if there is none.
    Json attention(const std::string& what) const {
        const Json file = state();
        for (const auto& entry : file["attention"])
            if (util::json_str(entry, "what") == what) return entry;
        return nullptr;
    }

    Json ack_of(const std::string& id) const {
        for (const auto& ack : acks())
            if (util::json_str(ack, "id") == id) return ack;
        return nullptr;
    }

    // Tests expect exactly 1, so a line logged twice fails as surely as one never logged.
    std::size_t log_count(const std::string& text) const { return log_lines_with(home.path(), text).size(); }

    // The command a person types to reopen the session. Both the record's "open" field and the
    // notes must contain exactly this.
    std::string open_command(const std::string& session) const {
        return fmt::format("cd {} && CLAUDE_CONFIG_DIR={} claude --resume {}", folder.string(), config.string(),
                           session);
    }

    fs::path folder;
};

// The resident's watch stream: its notices, as they come.
class Watch {
public:
    // Connects and subscribes at construction, so only notices sent after this point are seen. If
    // the connection fails, client_ stays empty and notice() returns null immediately.
    explicit Watch(const fs::path& home) : client_(Client::connect(socket_in(home))) {
        if (client_) client_->request({{"v", 2}, {"id", 1}, {"op", "watch"}});
    }
    // The next notice of the kind; null when none comes within the limit.
    Json notice(const std::string& kind) {
        // The deadline is 20s overall, with reads of at most 1s so it is checked each second.
        // Lines that are not JSON parse to an empty Json and are skipped. Events of other kinds
        // are consumed and lost.
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (client_ && std::chrono::steady_clock::now() < until) {
            const auto line = client_->read_line(1s);
            if (!line) continue;
            const Json event = util::parse_json(*line).value_or(Json());
            if (util::json_str(event, "event") == "notice" && util::json_str(event, "kind") == kind) return event;
        }
        return nullptr;
    }

private:
    std::optional<Client> client_;
};

}  // namespace

// The gate's FIFO holds the turn open until release(), so the "firing" state can be observed.
// initSessionId makes the turn report "cc-own-session", which differs from the --session-id passed
// on argv. The ack, the log and lastFire must carry the reported id. Watch starts before the wake
// so the notice is not missed.
TEST_F(TriggerFire, AWakeStartsANewSessionAndItsEndIsRecorded) {
    const auto gate = std::make_unique<Gate>(home.file("gate"));
    script({{"initSessionId", "cc-own-session"},
            {"steps", {{{"waitFifo", gate->path().string()}}}},
            {"result", "Fixed the build."}});
    ASSERT_TRUE(start());
    const std::string id = make_trigger(folder);
    ASSERT_FALSE(id.empty());
    Watch watch(home.path());
    push_wake("d1", id, "CI failed on main", trigger_fields("Fix CI", kTask));

    ASSERT_TRUE(wait_until([&] { return !calls("-p").empty(); }, 20s)) << read_file(home.file("quillmere.log"));
    const Json call = calls("-p").at(0);
    const Json& argv = call["argv"];
    // There are 15 argv entries, ending with "--" and the prompt at index 14. The id at index 3
    // must have the version-4 UUID form: the version digit is 4 and the variant digit is one of 8,
    // 9, a or b.
    ASSERT_EQ(argv.size(), 15u) << util::dump(argv);
    const std::string session = argv[3];
    EXPECT_TRUE(std::regex_match(session, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << session;
    // "--" keeps a prompt that begins with "- ", as kTask does, from being read as an option.
    EXPECT_EQ(argv, Json::array({FakeClaude::program().string(), "-p", "--session-id", session, "--permission-mode",
                                 "plan", "--permission-prompts", "none", "--output-format", "stream-json", "--verbose",
                                 "--model", "haiku", "--", argv[14]}));
    const std::string prompt = argv[14];
    // The prompt is the task, a blank line, the header, a blank line, and then the event text.
    EXPECT_TRUE(prompt.starts_with(kTask + "\n\n" + header("Fix CI", id) + "\n\n")) << prompt;
    EXPECT_NE(prompt.find("CI failed on main"), std::string::npos) << prompt;
    EXPECT_EQ(call["cwd"], folder.string());
    EXPECT_EQ(call["CLAUDE_CONFIG_DIR"], config.string());
    // The session gets QUILLMERE_RESUME_TURN=1, and its stdin is null, since nobody can answer.
    EXPECT_EQ(call["QUILLMERE_RESUME_TURN"], "1");
    EXPECT_EQ(call["stdinNull"], true);
    EXPECT_EQ(log_count(fmt::format("trigger {} (“Fix CI”) fires: a new Claude Code session {} in {} (plan mode, model "
                                    "haiku), try 1",
                                    id, session, folder.string())),
              1u);

    // While the session runs.
    Json firing;
    // While the gate holds, the live entry is "firing" and carries the trigger's details without
    // an outcome. status lists the id as firing.
    EXPECT_TRUE(wait_until([&] {
        firing = live_entry("d1");
        return firing["outcome"] == "firing";
    })) << util::dump(firing);
    EXPECT_EQ(firing["by"], "trigger claude-code");
    EXPECT_EQ(keys_of(firing["trigger"]),
              (std::vector<std::string>{"id", "name", "session", "folder", "mode", "model", "at"}));
    EXPECT_EQ(firing["trigger"]["session"], session);
    EXPECT_EQ(firing["trigger"]["model"], "haiku");
    const Json status = util::parse_json(command({"status", "--json"}).out).value_or(Json());
    EXPECT_EQ(status["firing"], Json::array({id})) << util::dump(status);
    gate->release();

    // Releasing the gate lets the turn end with result "Fixed the build.", so the ack becomes
    // finished with no reason.
    ASSERT_TRUE(wait_for_ack("d1", "finished"));
    const Json ack = ack_of("d1");
    EXPECT_EQ(ack["by"], "trigger claude-code");
    EXPECT_EQ(ack["subscription"], id);
    EXPECT_EQ(ack["reason"], nullptr);
    EXPECT_EQ(ack["session"], "cc-own-session");

    const Json logged = entry_when("d1", "finished");
    EXPECT_EQ(logged["session"], "cc-own-session");
    EXPECT_EQ(logged["note"], fmt::format("Trigger “Fix CI” started a new session in {} (plan mode): it ran to its "
                                          "end. Open it: {}",
                                          folder.string(), open_command("cc-own-session")));
    const Json& record = logged["trigger"];
    // After the end, the record adds outcome, denied, summary, reason, open, attempt and ms to the
    // fields it had while firing.
    EXPECT_EQ(keys_of(record), (std::vector<std::string>{"id", "name", "session", "folder", "mode", "model", "outcome",
                                                         "denied", "summary", "reason", "open", "attempt", "at", "ms"}));
    EXPECT_EQ(record["session"], "cc-own-session");
    EXPECT_EQ(record["outcome"], "finished");
    EXPECT_EQ(record["denied"], Json::array());
    EXPECT_EQ(record["summary"], "Fixed the build.");
    EXPECT_EQ(record["reason"], nullptr);
    EXPECT_EQ(record["open"], open_command("cc-own-session"));
    EXPECT_EQ(record["attempt"], 1);
    // ms is the run's duration and is only checked to be non-negative.
    EXPECT_GE(record["ms"].get<std::int64_t>(), 0);

    // The subscription keeps a short lastFire pointing back at the delivery and its outcome.
    const Json last = state()["subs"][id]["lastFire"];
    EXPECT_EQ(keys_of(last), (std::vector<std::string>{"at", "delivery", "outcome", "session", "reason"}));
    EXPECT_EQ(last["delivery"], "d1");
    EXPECT_EQ(last["outcome"], "finished");
    EXPECT_EQ(last["session"], "cc-own-session");
    EXPECT_EQ(last["reason"], nullptr);

    // The trigger notice repeats the log's note. A finished fire leaves no attention entry, and
    // status's firing list empties again.
    const Json told = watch.notice("trigger");
    EXPECT_EQ(told["what"], "finished");
    EXPECT_EQ(told["sub"], id);
    EXPECT_EQ(told["trigger"], "Fix CI");
    EXPECT_EQ(told["name"], "Ada");
    EXPECT_EQ(told["message"], logged["note"]);
    EXPECT_EQ(attention("trigger_failed"), nullptr);
    EXPECT_EQ(attention("trigger_approval"), nullptr);
    EXPECT_TRUE(wait_until([&] {
        return util::parse_json(command({"status", "--json"}).out).value_or(Json())["firing"] == Json::array();
    }));
}

// FakeClaude reports three denied tools, so the outcome is "approval" rather than finished. The
// note counts all 3 actions but names the distinct tools (Bash, Write). The attention message and
// both denied arrays keep every entry, repeats included. The entry keeps configDir so the session
// can be reopened with its config.
TEST_F(TriggerFire, DeniedActionsNeedThePerson) {
    script({{"denied", {"Bash", "Bash", "Write"}}});
    ASSERT_TRUE(start());
    const std::string id = make_trigger(folder);
    push_wake("d1", id, "CI failed on main", trigger_fields("Fix CI", kTask));

    ASSERT_TRUE(wait_for_ack("d1", "approval"));
    const std::string session = calls("-p").at(0)["argv"][3];
    EXPECT_EQ(ack_of("d1")["reason"], "an approval nobody could give was denied");
    EXPECT_EQ(ack_of("d1")["session"], session);
    const Json logged = entry_when("d1", "approval");
    EXPECT_EQ(logged["note"], fmt::format("Trigger “Fix CI” started a new session in {} (plan mode), but 3 action(s) "
                                          "needed an approval nobody could give, and were denied (Bash, Write). Open "
                                          "it to finish the work: {}",
                                          folder.string(), open_command(session)));
    EXPECT_EQ(logged["trigger"]["denied"], Json::array({"Bash", "Bash", "Write"}));
    const Json entry = attention("trigger_approval");
    EXPECT_EQ(keys_of(entry), (std::vector<std::string>{"space", "name", "sub", "trigger", "session", "folder",
                                                        "configDir", "open", "delivery", "mode", "what", "denied",
                                                        "message", "id", "at"}));
    EXPECT_EQ(entry["denied"], Json::array({"Bash", "Bash", "Write"}));
    EXPECT_EQ(entry["configDir"], config.string());
    EXPECT_EQ(entry["message"], fmt::format("Trigger “Fix CI”'s new session in {} needed approval for Bash, Bash, "
                                            "Write — denied, nobody was there. Open it to finish the work.",
                                            folder.string()));
    EXPECT_EQ(state()["subs"][id]["lastFire"]["outcome"], "approval");
}

// The turn neither reports a session id nor yields a result, so the session counts as never
// started. With a 0ms retry delay it is tried 3 times at once. Each of tries 1 and 2 logs "Tried n
// of 3" exactly once, followed by the log line of the next try.
TEST_F(TriggerFire, ASessionThatDidNotStartIsTriedThreeTimes) {
    script({{"noInit", true}, {"noResult", true}, {"exit", 1}});
    ASSERT_TRUE(start({{"QUILLMERE_RESUME_RETRY_MS", "0"}}));
    const std::string id = make_trigger(folder);
    push_wake("d1", id, "CI failed on main", trigger_fields("Fix CI", kTask));

    ASSERT_TRUE(wait_for_ack("d1", "failed"));
    EXPECT_EQ(calls("-p").size(), 3u);
    const std::string message = "claude exited with Some(1) without a result";
    for (int tried : {1, 2}) {
        EXPECT_EQ(log_count(fmt::format("trigger {}: The trigger's session didn't start: {}. Tried {} of 3; again at ",
                                        id, message, tried)),
                  1u);
        EXPECT_EQ(log_count(fmt::format("(plan mode, model haiku), try {}", tried + 1)), 1u);
    }
    const Json logged = entry_when("d1", "failed");
    const std::string note = fmt::format("Trigger “Fix CI” didn't start a session: {}.", message);
    EXPECT_EQ(logged["note"], note);
    // No session started, so the entry, record and attention have no session and no open command,
    // and the ack has no session key at all.
    EXPECT_EQ(logged["session"], nullptr);
    EXPECT_EQ(logged["trigger"]["session"], nullptr);
    EXPECT_EQ(logged["trigger"]["open"], nullptr);
    EXPECT_EQ(logged["trigger"]["attempt"], 3);
    EXPECT_EQ(logged["trigger"]["reason"], message);
    // resumeAttempts is 2, the retries before the third and final try, while the record's attempt
    // is 3.
    EXPECT_EQ(item("d1")["resumeAttempts"], 2);
    EXPECT_EQ(item("d1")["takenBy"], "trigger claude-code");
    const Json ack = ack_of("d1");
    EXPECT_EQ(ack["reason"], message);
    EXPECT_FALSE(ack.contains("session")) << util::dump(ack);
    const Json entry = attention("trigger_failed");
    EXPECT_EQ(entry["message"], note);
    EXPECT_EQ(entry["session"], nullptr);
    EXPECT_EQ(entry["open"], nullptr);
    EXPECT_EQ(state()["subs"][id]["lastFire"]["reason"], message);
}

// Here the session did report its id before failing, so it is not tried again: one call, with the
// session kept in the note and the ack.
TEST_F(TriggerFire, AStartedSessionOrOneThatRanTooLongIsNotTriedAgain) {
    script({{"noResult", true}, {"exit", 1}});
    ASSERT_TRUE(start({{"QUILLMERE_RESUME_RETRY_MS", "0"}, {"QUILLMERE_RESUME_LIMIT_MS", "1000"}}));
    const std::string id = make_trigger(folder);
    push_wake("d1", id, "CI failed on main", trigger_fields("Fix CI", kTask));
    ASSERT_TRUE(wait_for_ack("d1", "failed"));
    const std::string first = calls("-p").at(0)["argv"][3];
    EXPECT_EQ(entry_when("d1", "failed")["note"],
              fmt::format("Trigger “Fix CI”'s session in {} failed: claude exited with Some(1) without a result. Not "
                          "tried again (it had started). Open it: {}",
                          folder.string(), open_command(first)));
    EXPECT_EQ(ack_of("d1")["session"], first);

    // The second turn sleeps 60s and leaves a grandchild running 60s.
    // QUILLMERE_RESUME_LIMIT_MS=1000 stops it.
    script({{"steps", {{{"grandchild", {{"holdMs", 60000}}}}, {{"sleepMs", 60000}}}}});
    push_wake("d2", id, "CI failed again", trigger_fields("Fix CI", kTask));
    ASSERT_TRUE(wait_for_ack("d2", "failed"));
    const auto runs = calls("-p");
    ASSERT_EQ(runs.size(), 2u);
    const Json logged = entry_when("d2", "failed");
    EXPECT_EQ(logged["trigger"]["reason"], "the turn ran past Quillmere's time limit and was stopped");
    EXPECT_TRUE(logged["note"].get<std::string>().ends_with(
        "failed: the turn ran past Quillmere's time limit and was stopped. Not tried again (it had started). Open "
        "it: " + open_command(runs[1]["argv"][3])));
    // kill(-group, 0) fails once no process of the session's group is left, so the grandchild must
    // be gone too.
    const pid_t group = runs[1]["pgid"].get<pid_t>();
    EXPECT_TRUE(wait_until([&] { return ::kill(-group, 0) != 0; })) << "the session's process group is still there";
}

// Each trigger is made while the resident runs, and then the resident is stopped so state.json can
// be edited. The first trigger loses its run and name, and the second one's folder is removed.
TEST_F(TriggerFire, ATriggerThatCannotRunHereFailsAtOnce) {
    script(Json::object());
    ASSERT_TRUE(start());
    const std::string no_run = make_trigger(folder, "Made elsewhere");
    const fs::path gone = folder.parent_path() / "gone";
    fs::create_directories(gone);
    const std::string moved = make_trigger(gone, "Moved away");
    const std::string blank = make_trigger(folder, "Blank");
    stop();

    // The first trigger keeps neither its run nor its name here.
    Json file = state();
    file["subs"][no_run].erase("run");
    file["subs"][no_run].erase("name");
    write_file(home.file("state.json"), util::dump(file));
    fs::remove(gone);
    // Waits for one more stream connection than before, so the wakes reach the restarted resident.
    const auto streams = stream.accepted();
    ASSERT_TRUE(start());
    ASSERT_TRUE(stream.wait_for_accepted(streams + 1, 10s));

    push_wake("d1", no_run, "CI failed", trigger_fields(std::nullopt, kTask));
    push_wake("d2", moved, "CI failed", trigger_fields(std::nullopt, kTask));
    push_wake("d3", blank, "CI failed", trigger_fields("Blank", " \n\t "));
    // Each note reflects its case. d1 has no run, and neither the record nor the payload names it,
    // so it is called "a trigger". d2's folder is gone. d3's prompt holds only whitespace and
    // counts as absent.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"d1", "Trigger “a trigger” didn't start a session: this computer has no record of where this trigger runs "
               "(it was made on another computer, or Quillmere's data here was reset)."},
        {"d2", fmt::format("Trigger “Moved away” didn't start a session: the folder {} isn't on this computer.",
                           gone.string())},
        {"d3", "Trigger “Blank” didn't start a session: the fire came without the trigger's prompt."},
    };
    // These fail on the first attempt with no retry count and without ever calling `claude`.
    for (const auto& [delivery, note] : expected) {
        ASSERT_TRUE(wait_for_ack(delivery, "failed")) << delivery;
        const Json logged = entry_when(delivery, "failed");
        EXPECT_EQ(logged["note"], note);
        EXPECT_EQ(logged["trigger"]["attempt"], 1);
        EXPECT_EQ(item(delivery)["resumeAttempts"], nullptr);
    }
    // With no run known for d1, its folder and mode are logged as empty strings.
    EXPECT_EQ(entry_when("d1", "failed")["folder"], "");
    EXPECT_EQ(entry_when("d1", "failed")["trigger"]["mode"], "");
    EXPECT_EQ(log_count(fmt::format("trigger {}: Trigger “a trigger” didn't start a session", no_run)), 1u);
    EXPECT_TRUE(calls("-p").empty());
}

// `claude` points at a missing file, so the fire does not start. It goes back to the queue
// untaken, with one attempt counted and a note of when it will be tried again. The retry delay is
// not set to 0 here, and nothing is acknowledged yet.
TEST_F(TriggerFire, WithoutClaudeTheFireWaitsForItsNextTry) {
    script(Json::object());
    ASSERT_TRUE(start({{"QUILLMERE_CLAUDE", home.file("no-claude").string()}}));
    const std::string id = make_trigger(folder);
    push_wake("d1", id, "CI failed on main", trigger_fields("Fix CI", kTask));

    Json queued;
    ASSERT_TRUE(wait_until([&] {
        queued = item("d1");
        return queued["resumeAttempts"] == 1;
    }, 20s)) << util::dump(state()["queue"]);
    EXPECT_EQ(queued["takenAt"], nullptr);
    EXPECT_EQ(queued["takenBy"], nullptr);
    EXPECT_TRUE(queued["resumeNote"].get<std::string>().starts_with(
        "The trigger's session didn't start: claude wasn't found on this computer. Tried 1 of 3; again at "));
    const Json logged = log_entry("d1");
    EXPECT_EQ(logged["outcome"], "queued");
    EXPECT_EQ(logged["by"], nullptr);
    EXPECT_EQ(logged["note"], queued["resumeNote"]);
    EXPECT_EQ(ack_of("d1"), nullptr);
    EXPECT_TRUE(calls("-p").empty());
}

// Two wakes of the same trigger are pushed together. While the first session is held, no second
// call starts. After release both finish, each in its own session, and the first's prompt holds
// its own event text.
TEST_F(TriggerFire, TheNextWakeOfATriggerFiresOnlyAfterTheFirstIsRecorded) {
    const auto gate = std::make_unique<Gate>(home.file("gate"));
    script({{"steps", {{{"waitFifo", gate->path().string()}}}}});
    ASSERT_TRUE(start());
    const std::string id = make_trigger(folder);
    push_wake("d1", id, "first", trigger_fields("Fix CI", kTask));
    push_wake("d2", id, "second", trigger_fields("Fix CI", kTask));

    ASSERT_TRUE(wait_until([&] { return !calls("-p").empty(); }, 20s));
    std::this_thread::sleep_for(1500ms);  // three ticks
    EXPECT_EQ(calls("-p").size(), 1u);
    gate->release();

    ASSERT_TRUE(wait_for_ack("d1", "finished"));
    ASSERT_TRUE(wait_for_ack("d2", "finished"));
    const Json first = entry_when("d1", "finished")["trigger"];
    const Json second = entry_when("d2", "finished")["trigger"];
    const auto runs = calls("-p");
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0]["argv"][3], first["session"]);
    EXPECT_EQ(runs[1]["argv"][3], second["session"]);
    EXPECT_NE(runs[0]["argv"][14].get<std::string>().find("first"), std::string::npos);
    // The first record's at must be no later than the second's at minus its ms.
    EXPECT_LE(first["at"].get<std::int64_t>(), second["at"].get<std::int64_t>() - second["ms"].get<std::int64_t>());
}

// The resident is killed while the session is firing. On the next start the delivery is settled as
// failed with a fixed reason and is not tried again, so there is still one call. It keeps the
// original session's open command and its takenBy.
TEST_F(TriggerFire, ASessionCutShortByTheResidentsDeathIsSettledAtTheNextStart) {
    const auto gate = std::make_unique<Gate>(home.file("gate"));
    script({{"steps", {{{"waitFifo", gate->path().string()}}}}});
    ASSERT_TRUE(start());
    const std::string id = make_trigger(folder);
    push_wake("d1", id, "CI failed on main", trigger_fields("Fix CI", kTask));
    ASSERT_TRUE(wait_until([&] { return !calls("-p").empty(); }, 20s)) << read_file(home.file("quillmere.log"));
    const std::string session = calls("-p").at(0)["argv"][3];
    ASSERT_TRUE(wait_until([&] { return log_entry("d1")["outcome"] == "firing"; })) << util::dump(log_entry("d1"));
    kill_resident();

    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_for_ack("d1", "failed"));
    const std::string reason = "the Quillmere process stopped during the turn";
    const Json ack = ack_of("d1");
    EXPECT_EQ(ack["by"], "trigger claude-code");
    EXPECT_EQ(ack["reason"], reason);
    EXPECT_EQ(ack["session"], session);
    const std::string note = fmt::format("Trigger “Fix CI”'s session in {} failed: {}. Not tried again (it had "
                                         "started). Open it: {}",
                                         folder.string(), reason, open_command(session));
    const Json logged = entry_when("d1", "failed");
    EXPECT_EQ(logged["note"], note);
    EXPECT_EQ(logged["trigger"]["session"], session);
    EXPECT_EQ(logged["trigger"]["attempt"], 1);
    EXPECT_EQ(attention("trigger_failed")["message"], note);
    const Json last = state()["subs"][id]["lastFire"];
    EXPECT_EQ(last["delivery"], "d1");
    EXPECT_EQ(last["outcome"], "failed");
    EXPECT_EQ(last["reason"], reason);
    EXPECT_EQ(item("d1")["takenBy"], "trigger claude-code");
    EXPECT_EQ(calls("-p").size(), 1u);
}
