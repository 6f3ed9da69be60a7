// What a resume turn's result does to its items: a retry with its wait, or
// a final outcome with its note, acknowledgement and attention entry.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "resident/wakes/handover.h"
#include "resident/wakes/resume_outcome.h"
#include "support/json_text.h"
#include "support/scoped_env.h"
#include "support/wake_state.h"
#include "util/env.h"
#include "util/log.h"
#include "util/records.h"

using resident::DeliveryPlan;
using resident::PersistedState;
using resume::TurnFailure;
using resume::TurnResult;
using testing_support::keys_of;
using testing_support::queued_item;
using testing_support::ScopedEnv;
using testing_support::WakeState;
using util::Json;

namespace {

// Milliseconds from the resident's own clock, cast to a signed type so they compare directly with
// the items' stamps.
std::int64_t now_ms() { return static_cast<std::int64_t>(util::now_ms()); }

// Builds a failed TurnResult. started says whether the turn had begun and kind classifies the
// failure; both feed the retry rule.
TurnResult failed(std::string message, bool started, TurnFailure kind) {
    return TurnResult{TurnResult::Failed{std::move(message), started, kind}};
}

class ResumeOutcome : public ::testing::Test {
protected:
    // Seeds one grant named Ada, subscription s1 with a why object, and items d1 and d2 already
    // taken by a resume with "handed" log entries. It also adds three attention entries: open_idle
    // and resume_failed for S, plus an open_idle for another session that finishing must leave
    // alone.
    ResumeOutcome() {
        ws->with_state([](PersistedState& p) {
            p.grants["personal"] = {{"name", "Ada"}};
            p.subs["s1"] = {{"space", "personal"}, {"session", "S"}, {"why", {{"pr", 7}}}};
            for (const char* id : {"d1", "d2"}) {
                Json item = queued_item(id, "personal", "s1", "S", 1);
                item["takenAt"] = now_ms();  // a day older would be pruned at the first save
                item["takenBy"] = "resume claude-code";
                p.queue.push_back(std::move(item));
                p.wakelog.push_back({{"id", id}, {"space", "personal"}, {"outcome", "handed"}, {"by", "resume claude-code"}});
            }
            p.attention.push_back({{"what", "open_idle"}, {"space", "personal"}, {"session", "S"}});
            p.attention.push_back({{"what", "resume_failed"}, {"space", "personal"}, {"session", "S"}});
            p.attention.push_back({{"what", "open_idle"}, {"space", "personal"}, {"session", "other"}});
        });
        // Connecting the space lets the acknowledgements that finishing sends be read back through
        // sent and sent_json.
        ws.connect("personal");
        // The plan a resume was run from: its session key, space, subscription and item ids, plus
        // the session's folder and config dir, which make up the open command.
        plan.session_key = "personal:S";
        plan.space = "personal";
        plan.sub = "s1";
        plan.ids = {"d1", "d2"};
        plan.info.agent = "claude-code";
        plan.info.session = "S";
        plan.info.folder = "/w/proj";
        plan.info.config_dir = "/c";
    }

    void finish(const TurnResult& result, std::int64_t attempt) {
        // Every case passes mode "plan" with source "transcript"; attempt is the try that just
        // ended.
        resident::finish_resume(*ws, plan, plan.ids, {"plan", "transcript"}, result, attempt);
    }

    Json item(const char* id) {
        // Reads a copy of the queue and returns the item with that id, or null once it is gone.
        const auto queue = ws.core().queue;
        for (const auto& item : queue)
            if (util::json_str(item, "id") == id) return item;
        return nullptr;
    }
    Json entry(const char* id) {
        const auto log = ws.core().wakelog;
        // The newest wake log entry for the id, or null when there is none.
        return util::copy_or_null(resident::newest_log_entry(log, id));
    }

    WakeState ws;
    DeliveryPlan plan;
    // With QUILLMERE_RESUME_RETRY_MS unset, the default waits apply: 120000 ms after try 1 and
    // 960000 ms after try 2.
    ScopedEnv retry{"QUILLMERE_RESUME_RETRY_MS", std::nullopt};
};

}  // namespace

TEST_F(ResumeOutcome, ATurnThatDidNotRunIsTriedAgainLaterAndLaterThenGivenUp) {
    // A retry releases the items: takenAt and takenBy are cleared, the attempt is counted and
    // resumeNextAt is set.
    for (const std::int64_t attempt : {1, 2}) {
        const std::int64_t before = now_ms();
        finish(failed("claude exited with Some(1) without a result", false, TurnFailure::Other), attempt);
        const std::int64_t wait = attempt == 1 ? 120000 : 960000;
        const Json d1 = item("d1");
        EXPECT_EQ(d1["takenAt"], nullptr);
        EXPECT_EQ(d1["takenBy"], nullptr);
        EXPECT_EQ(d1["resumeAttempts"], attempt);
        EXPECT_GE(d1["resumeNextAt"].get<std::int64_t>(), before + wait);
        // Bracketed by the clock before and after finishing: if try 1 ends at time t, resumeNextAt
        // lies between t + 120000 and now + 120000.
        EXPECT_LE(d1["resumeNextAt"].get<std::int64_t>(), now_ms() + wait);
        EXPECT_EQ(d1["resumeNote"], fmt::format("Resuming the closed session failed: claude exited with Some(1) without "
                                                "a result. Tried {} of 3; again at {}.",
                                                attempt, util::format_time(d1["resumeNextAt"].get<std::int64_t>())));
        // Every item of the plan is requeued, d2 as well as d1, and its retryAt matches d1's next
        // time.
        const Json logged = entry("d2");
        EXPECT_EQ(logged["outcome"], "queued");
        EXPECT_EQ(logged["by"], nullptr);
        EXPECT_EQ(keys_of(logged["resume"]), (std::vector<std::string>{"outcome", "reason", "mode", "modeSource",
                                                                      "attempt", "at", "retryAt"}));
        EXPECT_EQ(logged["resume"]["retryAt"], d1["resumeNextAt"]);
        // A retry sends no acknowledgement and leaves all three attention entries in place.
        EXPECT_TRUE(ws.sent("personal").empty());
        EXPECT_EQ(ws.core().attention.size(), 3u);
    }
    // Try 3 of the same failure gives up instead.
    finish(failed("claude exited with Some(1) without a result", false, TurnFailure::Other), 3);
    EXPECT_EQ(entry("d1")["note"], "Not resumed: claude exited with Some(1) without a result. Tried 3 times; given up — "
                                   "the wake stays in this log only.");
}

TEST_F(ResumeOutcome, FinalOutcomesTheirNotesAcknowledgementsAndEntries) {
    const std::string open = "cd /w/proj && CLAUDE_CONFIG_DIR=/c claude --resume S";
    // One final outcome per case, each checked against the log entry, both acknowledgements and
    // the attention entry it raises.
    struct Case {
        const char* name;
        TurnResult result;
        std::int64_t attempt;
        std::string outcome;  // the wake log's and the acknowledgement's
        std::string note;
        std::string attention;  // the "what" raised, empty for none
    };
    // A time-out is treated as a started turn and is not retried. A gone session gives up on try
    // 1. A sign-out is retried even after the turn started, so it ends only on try 3.
    const Case cases[] = {
        {"a turn that had started", failed("the turn ended with an error (x)", true, TurnFailure::Other), 1, "failed",
         "The resumed turn failed: the turn ended with an error (x). Not tried again (the turn had started; a new try "
         "would repeat it). Open the session: " + open,
         "resume_failed"},
        {"a time-out before the init line", failed("too long", false, TurnFailure::TimedOut), 1, "failed",
         "The resumed turn failed: too long. Not tried again (the turn had started; a new try would repeat it). Open "
         "the session: " + open,
         "resume_failed"},
        {"a lost session", failed("the session's transcript is gone from /c/projects", false, TurnFailure::SessionGone),
         1, "failed",
         "Not resumed: the session's transcript is gone from /c/projects. Given up — the wake stays in this log only.",
         "resume_failed"},
        {"signed out on the last try", failed("signed out", true, TurnFailure::SignedOut), 3, "failed",
         "Not resumed: signed out. Tried 3 times; given up — the wake stays in this log only.", "resume_failed"},
        {"denials", TurnResult{TurnResult::Denied{{"Bash", "Bash", "Edit"}, "Partly done."}}, 1, "approval",
         "Resumed the closed session in plan mode, but 3 action(s) needed an approval nobody could give, and were "
         "denied (Bash, Edit). Open the session to finish it: " + open,
         "approval"},
        {"a clean turn", TurnResult{TurnResult::Done{"All done."}}, 2, "resumed",
         "Resumed the closed session in plan mode (claude -p --resume, mode from transcript): the turn finished.", ""},
    };
    // Each case starts from the seeded attention entries and "handed" log outcomes, so no case
    // sees another's results.
    const auto initial_attention = ws.core().attention;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ws->with_state([&](PersistedState& p) {
            p.attention = initial_attention;
            for (auto& e : p.wakelog) e["outcome"] = "handed";
        });
        finish(c.result, c.attempt);

        const Json logged = entry("d1");
        EXPECT_EQ(logged["outcome"], c.outcome);
        EXPECT_EQ(logged["by"], "resume claude-code");
        EXPECT_EQ(logged["note"], c.note);
        // Final entries carry every resume key in this order, even those the outcome leaves
        // unused.
        EXPECT_EQ(keys_of(logged["resume"]), (std::vector<std::string>{"outcome", "mode", "modeSource", "attempt", "at",
                                                                      "denied", "summary", "reason", "open"}));
        EXPECT_EQ(logged["resume"]["attempt"], c.attempt);
        EXPECT_EQ(logged["resume"]["open"], open);
        // A final outcome leaves the item marked as taken, unlike a retry.
        EXPECT_EQ(item("d1")["takenBy"], "resume claude-code");

        const auto acks = ws.sent_json("personal");
        ASSERT_EQ(acks.size(), 2u);
        EXPECT_EQ(acks[0]["id"], "d1");
        EXPECT_EQ(acks[1]["id"], "d2");
        EXPECT_EQ(acks[0]["outcome"], c.outcome);
        EXPECT_EQ(acks[0]["by"], "resume claude-code");
        const auto* why = std::get_if<TurnResult::Failed>(&c.result.value);
        // Only a failure gives the acknowledgement a reason; other outcomes send null.
        EXPECT_EQ(acks[0]["reason"], why ? Json(why->message) : Json());

        const auto attention = ws.core().attention;
        if (c.attention.empty()) {
            // The session's idle and failure entries go; another session's stays.
            ASSERT_EQ(attention.size(), 1u);
            EXPECT_EQ(attention[0]["session"], "other");
            continue;
        }
        // A new "resume_failed" entry replaces the session's older one.
        ASSERT_EQ(attention.size(), c.attention == "approval" ? 4u : 3u);
        const Json& raised = attention.back();
        EXPECT_EQ(raised["what"], c.attention);
        // The raised entry's keys in order. denied appears only for approval, and comes before the
        // closing message, id and time.
        std::vector<std::string> keys{"space", "name",     "sub",  "session", "folder", "configDir",
                                      "why",   "open",     "delivery", "mode", "what"};
        if (c.attention == "approval") keys.push_back("denied");
        for (const char* key : {"message", "id", "at"}) keys.emplace_back(key);
        EXPECT_EQ(keys_of(raised), keys);
        EXPECT_EQ(raised["name"], "Ada");
        EXPECT_EQ(raised["why"], (Json{{"pr", 7}}));
        EXPECT_EQ(raised["delivery"], "d1");
        EXPECT_EQ(raised["mode"], "plan");
        if (c.attention == "approval") {
            EXPECT_EQ(raised["denied"], Json::array({"Bash", "Bash", "Edit"}));
            EXPECT_EQ(raised["message"], "The resumed session in /w/proj needed approval for Bash, Bash, Edit — "
                                         "denied, nobody was there. Open it to finish the work.");
        } else {
            // For a failure, the attention message is the same text as the log note.
            EXPECT_EQ(raised["message"], c.note);
        }
    }
}

TEST_F(ResumeOutcome, ItemsGoneFromTheQueueAreNotMadeAgain) {
    ws->with_state([](PersistedState& p) { p.queue.clear(); });
    // With the queue emptied, a retryable failure does not put the items back, though the log
    // entry still returns to "queued".
    finish(failed("x", false, TurnFailure::NotFound), 1);
    EXPECT_TRUE(ws.core().queue.empty());
    EXPECT_EQ(entry("d1")["outcome"], "queued");

    // With the agent set to codex, a clean turn leaves the log entry at "handed".
    plan.info.agent = "codex";
    ws->with_state([](PersistedState& p) { p.wakelog[0]["outcome"] = "handed"; });
    finish(TurnResult{TurnResult::Done{"ok"}}, 1);
    EXPECT_EQ(entry("d1")["outcome"], "handed");
}

TEST(ResumeRetries, WaitAndRule) {
    ScopedEnv retry("QUILLMERE_RESUME_RETRY_MS", "1000");
    // With a base of 1000 ms, the wait grows eightfold per try: 5 + 1000 = 1005 after try 1 and 5
    // + 8000 = 8005 after try 2.
    EXPECT_EQ(resident::next_try_at(5, 1), 1005);
    EXPECT_EQ(resident::next_try_at(5, 2), 8005);
    // A started sign-out may still be retried on try 2. A not-found is not retried on try 3, a
    // not-runnable turn not even on try 1, and a finished turn never.
    EXPECT_TRUE(resident::may_retry(failed("x", true, TurnFailure::SignedOut), 2));
    EXPECT_FALSE(resident::may_retry(failed("x", false, TurnFailure::NotFound), 3));
    EXPECT_FALSE(resident::may_retry(failed("x", false, TurnFailure::NotRunnable), 1));
    EXPECT_FALSE(resident::may_retry(TurnResult{TurnResult::Done{}}, 1));
}
