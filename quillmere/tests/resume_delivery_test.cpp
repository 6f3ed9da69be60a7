// Wakes that nobody takes reach a closed session by themselves: the real
// resident plans the session, asks the stand-in `claude` whether it is open
// and resumes it in a headless turn, retries or gives up, and tells the
// service and the person.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/delivery_road.h"
#include "support/json_text.h"

using namespace testing_support;
using util::Json;

namespace {

// Wall-clock milliseconds since the epoch, read from the same system clock that the resident's
// resumeNextAt stamps use, so the test can bracket a stamp between two readings.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The exact opening that every resumed prompt must carry. The test checks only that the prompt
// starts with it; the wake's own text (here "CI failed on main") comes somewhere after.
const char* const kPreamble =
    "[Quillmere] This turn was started by Quillmere for an event: your session was closed, so Quillmere resumed it. "
    "Nobody is at the keyboard — no one can answer a question, and anything that needs an approval is denied "
    "automatically. Your waits and subscriptions go on: don't start `quillmere wait` in this turn — Quillmere starts "
    "a new turn when the next event comes.\n\n";

// Joins gtest's fixture with DeliveryRoad, whose members (home, fake, config, start, subscribe,
// push_wake, calls, item and the rest) are used unqualified throughout.
class ResumeDelivery : public ::testing::Test, protected DeliveryRoad {
protected:
    // Counts the resident's log lines under home that contain the text. Expecting 1 shows that a
    // message was written once, not on every check.
    std::size_t log_count(const std::string& text) const { return log_lines_with(home.path(), text).size(); }
};

}  // namespace

TEST_F(ResumeDelivery, AClosedSessionIsResumedInItsOwnModeAndTheServiceIsTold) {
    // The folder's transcript sets acceptEdits, which the subscription must pick up as its resume
    // mode.
    const auto folder = session_folder("S", "acceptEdits");
    const auto gate = std::make_unique<Gate>(home.file("gate"));
    // Session S's scripted turn blocks on the gate's FIFO before it reports "All done.", which
    // holds the resume open so status can be read mid-turn.
    fake.set_scenario({{"sessions", {{"S", {{"steps", {{{"waitFifo", gate->path().string()}}}}, {"result", "All done."}}}}}});
    ASSERT_TRUE(start());
    const std::string sub = subscribe("S");
    ASSERT_FALSE(sub.empty());
    // The resume mode and where it came from are recorded on the subscription when it is made,
    // before any wake arrives.
    const Json made = state()["subs"][sub];
    EXPECT_EQ(made["resume"]["mode"], "acceptEdits");
    EXPECT_EQ(made["resume"]["modeSource"], "transcript");
    push_wake("d1", sub, "CI failed on main");

    // A `-p` call means the headless turn has begun. On time-out the resident's log is printed to
    // show why.
    ASSERT_TRUE(wait_until([&] { return !calls("-p").empty(); }, 20s)) << read_file(home.file("quillmere.log"));
    const Json status = util::parse_json(command({"status", "--json"}).out).value_or(Json());
    // While the turn is blocked, the session key "personal:S" shows under resuming and nothing
    // under delivering, so a resume is not counted as a live delivery.
    EXPECT_EQ(status["resuming"], Json::array({"personal:S"})) << util::dump(status);
    EXPECT_EQ(status["delivering"], Json::array());
    // Releasing the gate lets the turn finish and report its result.
    gate->release();

    // Exactly one `agents --json` open check comes before the resume. It runs in the session
    // folder with the session's config dir and with QUILLMERE_RESUME_TURN set to "1".
    const auto listing = calls("agents");
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_EQ(listing[0]["argv"], Json::array({FakeClaude::program().string(), "agents", "--json"}));
    EXPECT_EQ(listing[0]["cwd"], folder.string());
    EXPECT_EQ(listing[0]["CLAUDE_CONFIG_DIR"], config.string());
    EXPECT_EQ(listing[0]["QUILLMERE_RESUME_TURN"], "1");

    const Json turn = calls("-p").at(0);
    const Json& argv = turn["argv"];
    // Thirteen entries: the program, eleven fixed flags ending in "--", and the prompt last, so
    // nothing in the prompt can be read as a flag.
    ASSERT_EQ(argv.size(), 13u) << util::dump(argv);
    // Indexes 1 through 11, which skips the program path at 0 and the prompt at 12.
    const Json head = Json(std::vector<Json>(argv.begin() + 1, argv.begin() + 12));
    EXPECT_EQ(head, Json::array({"-p", "--resume", "S", "--permission-mode", "acceptEdits", "--permission-prompts",
                                 "none", "--output-format", "stream-json", "--verbose", "--"}));
    const std::string prompt = argv[12];
    EXPECT_TRUE(prompt.starts_with(kPreamble)) << prompt;
    EXPECT_NE(prompt.find("CI failed on main"), std::string::npos) << prompt;
    EXPECT_EQ(turn["cwd"], folder.string());
    // stdin is null: the turn is headless and can receive no input.
    EXPECT_EQ(turn["stdinNull"], true);
    EXPECT_EQ(turn["QUILLMERE_RESUME_TURN"], "1");

    ASSERT_TRUE(wait_for_ack("d1", "resumed"));
    const Json ack = acks().back();
    EXPECT_EQ(ack["by"], "resume claude-code");
    EXPECT_EQ(ack["subscription"], sub);
    // The wake log's newest "resumed" entry carries the turn's outcome, the summary taken from the
    // scripted result, the mode, and the command a person would run to reopen the session.
    const Json logged = entry_when("d1", "resumed");
    EXPECT_EQ(logged["by"], "resume claude-code");
    EXPECT_EQ(logged["resume"]["outcome"], "finished");
    EXPECT_EQ(logged["resume"]["summary"], "All done.");
    EXPECT_EQ(logged["resume"]["mode"], "acceptEdits");
    EXPECT_EQ(logged["resume"]["open"], fmt::format("cd {} && CLAUDE_CONFIG_DIR={} claude --resume S", folder.string(),
                                                    config.string()));
    // The start of each try is logged once, with folder, mode, mode source, item count and try
    // number.
    EXPECT_EQ(log_count(fmt::format("resuming closed session S in {} (acceptEdits mode, from transcript) with 1 "
                                    "item(s), try 1",
                                    folder.string())),
              1u);
    // Once the turn ends, the session leaves the resuming list.
    EXPECT_TRUE(wait_until([&] { return util::parse_json(command({"status", "--json"}).out).value_or(Json())["resuming"] == Json::array(); }));
}

// Two sessions whose transcripts hold different modes must each resume in their own mode, not in
// one shared mode.
TEST_F(ResumeDelivery, ThePermissionModeComesFromEachSessionsTranscript) {
    session_folder("P", "plan");
    session_folder("B", "bypassPermissions");
    fake.set_scenario({{"sessions", {{"P", Json::object()}, {"B", Json::object()}}}});
    ASSERT_TRUE(start());
    const std::string planned = subscribe("P");
    const std::string bypassed = subscribe("B");
    push_wake("d1", planned);
    push_wake("d2", bypassed);
    ASSERT_TRUE(wait_for_ack("d1", "resumed"));
    ASSERT_TRUE(wait_for_ack("d2", "resumed"));
    std::map<std::string, std::string> modes;
    // argv[3] is the session id after "-p --resume" and argv[5] is the mode after
    // "--permission-mode", so the map pairs each session with the mode it was resumed in.
    for (const auto& call : calls("-p")) modes[call["argv"][3]] = call["argv"][5];
    EXPECT_EQ(modes, (std::map<std::string, std::string>{{"P", "plan"}, {"B", "bypassPermissions"}}));
}

TEST_F(ResumeDelivery, DeniedActionsNeedThePerson) {
    const auto folder = session_folder("S", "default");
    // The scripted turn reports three denials: Bash twice and Edit once.
    fake.set_scenario({{"sessions", {{"S", {{"denied", {"Bash", "Bash", "Edit"}}}}}}});
    ASSERT_TRUE(start());
    // The "why=" option becomes the attention entry's why field.
    const std::string sub = subscribe("S", {"why=watch the deploy"});
    push_wake("d1", sub);
    ASSERT_TRUE(wait_for_ack("d1", "approval"));
    const Json logged = entry_when("d1", "approval");
    const std::string open = fmt::format("cd {} && CLAUDE_CONFIG_DIR={} claude --resume S", folder.string(),
                                         config.string());
    // The note counts all three denials but names each tool once, in first-seen order. The
    // attention entry below keeps every denial, including the repeat.
    EXPECT_EQ(logged["note"], "Resumed the closed session in default mode, but 3 action(s) needed an approval nobody "
                              "could give, and were denied (Bash, Edit). Open the session to finish it: " + open);
    const Json entry = attention("approval");
    EXPECT_EQ(entry["denied"], Json::array({"Bash", "Bash", "Edit"}));
    EXPECT_EQ(entry["open"], open);
    EXPECT_EQ(entry["why"], "watch the deploy");
    EXPECT_EQ(entry["name"], "Ada");
    EXPECT_EQ(entry["message"], fmt::format("The resumed session in {} needed approval for Bash, Bash, Edit — denied, "
                                            "nobody was there. Open it to finish the work.",
                                            folder.string()));
}

TEST_F(ResumeDelivery, ATurnThatDidNotRunIsTriedThreeTimes) {
    session_folder("S", "default");
    // A turn with noInit, noResult and exit 1 never started, so the resident may retry it.
    // QUILLMERE_RESUME_RETRY_MS of 0 removes the wait between tries.
    fake.set_scenario({{"sessions", {{"S", {{"noInit", true}, {"noResult", true}, {"exit", 1}}}}}});
    ASSERT_TRUE(start({{"QUILLMERE_RESUME_RETRY_MS", "0"}}));
    const std::string sub = subscribe("S");
    push_wake("d1", sub);
    ASSERT_TRUE(wait_for_ack("d1", "failed"));
    // Three tries in all, the last one ending in "failed".
    EXPECT_EQ(calls("-p").size(), 3u);
    const std::string message = "claude exited with Some(1) without a result";
    // Only the first two failures are logged as tries "of 3"; the third ends the item instead.
    EXPECT_EQ(log_count(fmt::format("resume of session S failed ({}): try 1 of 3", message)), 1u);
    EXPECT_EQ(log_count(fmt::format("resume of session S failed ({}): try 2 of 3", message)), 1u);
    const Json logged = entry_when("d1", "failed");
    EXPECT_EQ(logged["note"], fmt::format("Not resumed: {}. Tried 3 times; given up — the wake stays in this log only.",
                                          message));
    EXPECT_EQ(logged["resume"]["attempt"], 3);
    EXPECT_EQ(acks().back()["reason"], message);
    EXPECT_EQ(attention("resume_failed")["message"], logged["note"]);
    // The item keeps the count from its last scheduled retry, 2, while the log entry records the
    // final try as attempt 3.
    EXPECT_EQ(item("d1")["resumeAttempts"], 2);
}

TEST_F(ResumeDelivery, AStartedTurnOrALostConversationIsNotTriedAgain) {
    session_folder("X", "default");
    session_folder("Y", "default");
    // X writes its init line and then fails, so its turn counts as started. Y has no scenario
    // entry at all.
    fake.set_scenario({{"sessions", {{"X", {{"noResult", true}, {"exit", 1}}}}}});  // Y is unknown to Claude Code
    ASSERT_TRUE(start({{"QUILLMERE_RESUME_RETRY_MS", "0"}}));
    push_wake("d1", subscribe("X"));
    push_wake("d2", subscribe("Y"));
    ASSERT_TRUE(wait_for_ack("d1", "failed"));
    ASSERT_TRUE(wait_for_ack("d2", "failed"));
    EXPECT_TRUE(entry_when("d1", "failed")["note"].get<std::string>().starts_with(
        "The resumed turn failed: claude exited with Some(1) without a result. Not tried again (the turn had started; "
        "a new try would repeat it). Open the session: cd "));
    EXPECT_EQ(entry_when("d2", "failed")["note"], "Not resumed: Claude Code found no conversation with this session "
                                                  "id. Given up — the wake stays in this log only.");
    // One turn each: neither a started turn nor a missing conversation is run a second time.
    EXPECT_EQ(calls("-p").size(), 2u);
}

TEST_F(ResumeDelivery, WhenClaudeCodeCannotTellItLooksAgainLater) {
    session_folder("S", "default");
    // Here the open check itself fails: `agents --json` prints an error and exits 1, so the
    // resident cannot tell whether S is open.
    fake.set_scenario({{"agentsScript", {{"silent", true}, {"steps", {{{"err", "agents broke\n"}}}}, {"exit", 1}}}});
    // The open-check base time of 400 ms sets how soon the resident looks again.
    ASSERT_TRUE(start({{"QUILLMERE_OPEN_CHECK_MS", "400"}}));
    const std::string sub = subscribe("S");
    const std::int64_t pushed = now_ms();
    push_wake("d1", sub);

    Json first;
    ASSERT_TRUE(wait_until([&] {
        first = item("d1");
        return first["openErrors"] == 1;
    }, 20s));
    const std::int64_t seen = now_ms();
    // The first look-again comes 800 ms after the failed check. It must fall no earlier than 800
    // ms after the push and no later than 800 ms after the failure was seen.
    EXPECT_GE(first["resumeNextAt"].get<std::int64_t>(), pushed + 800);
    EXPECT_LE(first["resumeNextAt"].get<std::int64_t>(), seen + 800);
    EXPECT_TRUE(first["resumeNote"].get<std::string>().starts_with(
        "Not resumed: Quillmere couldn't tell whether the session is open (`claude agents --json` exited with Some(1): "
        "agents broke); it looks again at "));
    // takenAt stays null: the item remains queued while its open state is unknown.
    EXPECT_EQ(first["takenAt"], nullptr);

    Json second;
    ASSERT_TRUE(wait_until([&] {
        second = item("d1");
        return second["openErrors"] == 2;
    }, 20s));
    // The second wait is 1600 ms, double the first. Subtracting it recovers the time of the second
    // check, which must lie after the first scheduled time and before now.
    const std::int64_t looked = second["resumeNextAt"].get<std::int64_t>() - 1600;
    EXPECT_GE(looked, first["resumeNextAt"].get<std::int64_t>());
    EXPECT_LE(looked, now_ms());
    // Repeated failures of the same check are logged only once.
    EXPECT_EQ(log_count("not resuming session S: `claude agents --json` exited with Some(1): agents broke"), 1u);
    // No turn runs while the session's state is unknown.
    EXPECT_TRUE(calls("-p").empty());
}

TEST_F(ResumeDelivery, AnOpenIdleSessionKeepsItsWakesAndCallsThePersonOnce) {
    session_folder("S", "default");
    // With both times at 0, the open check repeats at once and the idle alert fires at once, hence
    // "0 min" below.
    ASSERT_TRUE(start({{"QUILLMERE_OPEN_CHECK_MS", "0"}, {"QUILLMERE_OPEN_IDLE_MS", "0"}}));
    // agents lists S as open and idle under the same config dir the subscription uses.
    fake.set_scenario({{"agents", {{{"sessionId", "S"}, {"pid", 4321}, {"name", "work-s"}, {"status", "idle"},
                                    {"configDir", config.string()}}}}});
    // Turning the courier off keeps the wake from being delivered live, so it can only wait.
    ASSERT_EQ(command({"courier", "off"}).code, 0);
    const std::string sub = subscribe("S");
    push_wake("d1", sub);

    // At least three checks run before the item is read, so the log counts of 1 below show that
    // the messages are not repeated on each check.
    ASSERT_TRUE(wait_until([&] { return calls("agents").size() >= 3; }, 20s));
    const Json kept = item("d1");
    EXPECT_EQ(kept["takenAt"], nullptr);
    EXPECT_EQ(kept["resumeNote"], "The session is open in Claude Code (idle), so it isn't resumed: the wake waits for "
                                  "its wait, the Stop hook or the next prompt.");
    EXPECT_EQ(log_count("session S is open (idle): its wake(s) stay queued for its wait / Stop hook / next prompt, not "
                        "resumed"),
              1u);
    const Json entry = attention("open_idle");
    // The open_idle entry's keys in this order, with no mode, delivery or denied fields.
    EXPECT_EQ(keys_of(entry), (std::vector<std::string>{"what", "space", "name", "sub", "session", "folder", "why",
                                                        "open", "message", "id", "at"}));
    EXPECT_TRUE(entry["message"].get<std::string>().starts_with("A wake has waited 0 min for the open session in "));
    EXPECT_EQ(log_count("session S has been open and idle with a wake queued for 0 min: needs you"), 1u);
    EXPECT_TRUE(calls("-p").empty());
    const std::size_t asked = calls("agents").size();
    // Two checks later the attention entry still has the same id: the person is called once, not
    // once per check.
    ASSERT_TRUE(wait_until([&] { return calls("agents").size() >= asked + 2; }, 20s));
    EXPECT_EQ(attention("open_idle")["id"], entry["id"]);
}

TEST_F(ResumeDelivery, WithoutClaudeTheResumeIsRetriedAndTheCourierRecordedAsImpossible) {
    session_folder("S", "default");
    // Both wakes in one plan: a failed resume holds the whole session back.
    ASSERT_TRUE(start({{"QUILLMERE_CLAUDE", home.file("no-claude").string()}, {"QUILLMERE_QUIET_MS", "1500"},
                       {"QUILLMERE_GATHER_MS", "1500"}}));
    // Two subscriptions on one session: one resumable, and one with live delivery, which needs the
    // courier.
    const std::string resumable = subscribe("S");
    const std::string live = subscribe("S", {"--delivery", "live"});
    push_wake("d1", resumable);
    push_wake("d2", live);

    Json resumed, couriered;
    ASSERT_TRUE(wait_until([&] {
        resumed = item("d1");
        couriered = item("d2");
        // Waits until the resume has failed once and the courier has been tried for the live wake.
        // The queue is dumped on time-out.
        return resumed["resumeAttempts"] == 1 && util::json_set(couriered, "courierTried");
    }, 20s)) << util::dump(state()["queue"]);
    EXPECT_EQ(resumed["takenAt"], nullptr);
    // A missing claude is a retryable failure: try 1 of 3, with a later time.
    EXPECT_TRUE(resumed["resumeNote"].get<std::string>().starts_with(
        "Resuming the closed session failed: claude wasn't found on this computer. Tried 1 of 3; again at "));
    EXPECT_EQ(couriered["courierNote"], "No courier for the open session (claude wasn't found on this computer): the "
                                        "wake waits for its wait, the Stop hook or the next prompt.");
    EXPECT_EQ(couriered["takenAt"], nullptr);
    // The live wake's log entry records the skipped courier with only an outcome, a reason and a
    // time.
    const Json skipped = log_entry("d2")["courier"];
    EXPECT_EQ(keys_of(skipped), (std::vector<std::string>{"outcome", "reason", "at"}));
    EXPECT_EQ(skipped["outcome"], "skipped");
    EXPECT_EQ(skipped["reason"], "claude wasn't found on this computer");
    // The scripted claude never ran, not even for an open check.
    EXPECT_TRUE(fake.calls().empty());
}

TEST_F(ResumeDelivery, ATurnCutShortByTheResidentsDeathIsSettledAtTheNextStart) {
    session_folder("S", "default");
    const auto gate = std::make_unique<Gate>(home.file("gate"));
    // The turn blocks on the gate, which is never released, so the resident dies mid-turn.
    fake.set_scenario({{"sessions", {{"S", {{"steps", {{{"waitFifo", gate->path().string()}}}}}}}}});
    ASSERT_TRUE(start());
    const std::string sub = subscribe("S");
    push_wake("d1", sub);
    ASSERT_TRUE(wait_until([&] { return !calls("-p").empty(); }, 20s));
    // takenBy is stored before the kill, so the next start can see that a turn was in flight for
    // d1.
    ASSERT_TRUE(wait_until([&] { return item("d1")["takenBy"] == "resume claude-code"; }));
    kill_resident();

    // A fresh start settles the item as failed instead of resuming it again.
    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_for_ack("d1", "failed"));
    const std::string reason = "the Quillmere process stopped during the turn";
    EXPECT_EQ(acks().back()["reason"], reason);
    EXPECT_EQ(acks().back()["by"], "resume claude-code");
    const Json logged = entry_when("d1", "failed");
    EXPECT_TRUE(logged["note"].get<std::string>().starts_with(
        fmt::format("The resumed turn failed: {}. Not tried again", reason)));
    EXPECT_EQ(attention("resume_failed")["delivery"], "d1");
    EXPECT_EQ(item("d1")["takenBy"], "resume claude-code");
    // Still one turn: the turn that was cut short is not repeated.
    EXPECT_EQ(calls("-p").size(), 1u);
}
