// The dispatch plan: which sessions are due, which they are left alone, and
// which way each item may take.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "resident/wakes/plan.h"
#include "support/scoped_env.h"
#include "support/wake_state.h"

using resident::DeliveryPlan;
using resident::PersistedState;
using testing_support::queued_item;
using testing_support::ScopedEnv;
using testing_support::WakeState;
using util::Json;

namespace {

// The base time in milliseconds; every queued time is an offset from it, and `plans` prints
// `oldest` minus T.
constexpr std::int64_t T = 1'700'000'000'000;

// The default timings, whatever the test's environment says.
struct DefaultTimings {
    // Each setting is cleared for the fixture's lifetime; these members are constructed before
    // `ws`.
    ScopedEnv quiet{"QUILLMERE_QUIET_MS", std::nullopt};
    ScopedEnv gather{"QUILLMERE_GATHER_MS", std::nullopt};
    ScopedEnv grace{"QUILLMERE_RESUME_GRACE_MS", std::nullopt};
};

// Each test seeds a wake state, plans at chosen times and compares the plans as one text line
// each.
class Plan : public ::testing::Test {
protected:
    // A subscription of session `session` made from inside Claude Code, its
    // folder on this computer and its transcript found.
    Json subscription(const std::string& session, const std::string& delivery = "auto") const {
        // "delivery" defaults to "auto"; the resume block names agent claude-code with a config
        // dir and transcript.
        return {{"space", "personal"},
                {"kind", "subscription"},
                {"session", session},
                {"folder", folder()},
                {"delivery", delivery},
                {"resume",
                 {{"agent", "claude-code"}, {"configDir", "/c"}, {"transcript", "/c/projects/-w/S.jsonl"}}}};
    }

    // The temporary home exists on disk, so a subscription using it has its folder found; the
    // "gone" case appends a path that does not exist.
    std::string folder() const { return ws.home.path().string(); }

    // The plans at `now`, one line each: key, ids, resume ids, courier ids, oldest.
    std::vector<std::string> plans(std::int64_t now) {
        std::vector<std::string> shown;
        for (const DeliveryPlan& plan : resident::plan_wakes_at(*ws, now)) {
            shown.push_back(fmt::format("{} [{}] resume [{}] courier [{}] sub {} oldest {}", plan.session_key,
                                        fmt::join(plan.ids, " "), fmt::join(plan.resume_ids, " "),
                                        fmt::join(plan.courier_ids, " "), plan.sub, plan.oldest - T));
        }
        return shown;
    }

    // Seeds add to the same persisted state, so a later seed extends the queue or subscriptions
    // left by an earlier one.
    void seed(std::function<void(PersistedState&)> f) { ws->with_state(f); }

    DefaultTimings timings;
    // Declared after `timings`, so it is built with the timing settings already cleared.
    WakeState ws;
};

using Lines = std::vector<std::string>;

}  // namespace

TEST_F(Plan, ASessionIsDueOnceItsWakesHaveGatheredAndTheGraceHasPassed) {
    seed([&](PersistedState& p) {
        p.subs["s1"] = subscription("S");
        p.queue.push_back(queued_item("d1", "personal", "s1", "S", T));
    });
    // Under the default timings, one wake queued at T is not yet due at T+19999 and is due at
    // T+20000.
    EXPECT_EQ(plans(T + 19999), Lines{});
    EXPECT_EQ(plans(T + 20000), Lines{"personal:S [d1] resume [d1] courier [d1] sub s1 oldest 0"});

    // One wake every 4 s: the oldest's gather time decides.
    seed([&](PersistedState& p) {
        // Ten more wakes, the last at T+4000*10 = T+40000, all for the same session.
        for (int i = 1; i <= 10; ++i) p.queue.push_back(queued_item(fmt::format("d{}", i + 1), "personal", "s1", "S", T + 4000 * i));
    });
    // With these later wakes the boundary moves from T+20000 to T+45000.
    EXPECT_EQ(plans(T + 44999), Lines{});
    ASSERT_EQ(plans(T + 45000).size(), 1u);

    // Read at every call.
    ScopedEnv grace("QUILLMERE_RESUME_GRACE_MS", "0");
    ScopedEnv gather("QUILLMERE_GATHER_MS", "0");
    ASSERT_EQ(plans(T).size(), 1u);
}

TEST_F(Plan, SessionsThatSomethingElseServesAreLeftAlone) {
    seed([&](PersistedState& p) {
        for (const char* s : {"A", "B", "C", "D", "E"}) {
            p.subs[fmt::format("s{}", s)] = subscription(s);
            p.queue.push_back(queued_item(fmt::format("d{}", s), "personal", fmt::format("s{}", s), s, T));
        }
        p.queue.push_back(queued_item("dE2", "personal", "sE", "E", T));
        // E's second item may resume only one millisecond after T+30000, which holds back all of
        // session E until then.
        p.queue.back()["resumeNextAt"] = T + 30001;
        p.queue.push_back(queued_item("dD2", "personal", "sD", "D", T));
        // 1.7e12 + 40000.0 is a non-integer JSON number, so it is ignored and D is due with both
        // items.
        p.queue.back()["resumeNextAt"] = 1.7e12 + 40000.0;  // a fraction is no time
    });
    // An in-flight entry for the session key keeps A out, even with the value 0.
    ws->in_flight.with([](resident::InFlight& m) { m["personal:A"] = 0; });
    // The hold on sB with 1 keeps B out, while the 0 on sC leaves C in the plan.
    ws->wait_holds.with([](resident::LocalWaitHolds& h) {
        h["sB"] = 1;
        h["sC"] = 0;
    });
    EXPECT_EQ(plans(T + 30000), (Lines{"personal:C [dC] resume [dC] courier [dC] sub sC oldest 0",
                                       "personal:D [dD dD2] resume [dD dD2] courier [dD dD2] sub sD oldest 0"}));
    EXPECT_EQ(plans(T + 30001).size(), 3u);  // E's time has come

    // A pause on the link empties the plan; clearing it and setting a pause in the persisted state
    // empties it again.
    ws->links.with([](resident::Links& links) { links["personal"].paused = Json::object(); });
    EXPECT_EQ(plans(T + 30001), Lines{});
    ws->links.with([](resident::Links& links) { links["personal"].paused.reset(); });
    seed([](PersistedState& p) { p.paused = Json{{"at", 1}}; });
    EXPECT_EQ(plans(T + 30001), Lines{});
}

TEST_F(Plan, EachItemTakesTheWaysItsSubscriptionAllows) {
    seed([&](PersistedState& p) {
        p.subs["auto"] = subscription("S");
        p.subs["live"] = subscription("S", "live");
        p.subs["never"] = subscription("S", "never");
        p.subs["gone"] = subscription("S");
        p.subs["gone"]["folder"] = folder() + "/not-here";
        p.queue.push_back(queued_item("n0", "personal", "never", "S", T));
        p.queue.push_back(queued_item("n1", "personal", "missing", "S", T));
        p.queue.push_back(queued_item("a1", "personal", "auto", "S", T + 10));
        p.queue.push_back(queued_item("l1", "personal", "live", "S", T + 20));
        p.queue.push_back(queued_item("l2", "personal", "live", "S", T + 30));
        p.queue.back()["courierTried"] = T;
        p.queue.push_back(queued_item("g1", "personal", "gone", "S", T + 40));
        p.queue.push_back(queued_item("x1", "personal", "auto", "", T));
        p.queue.push_back(queued_item("t1", "personal", "auto", "S", T));
        p.queue.back()["takenAt"] = T;
    });
    // n0 (never), n1 (unknown subscription), l2 (courier already tried), x1 (no session) and t1
    // (already taken) are dropped. Live l1 and g1, whose folder is missing, may go only by
    // courier, while a1 may take both ways. The plan's sub is auto, and oldest 10 comes from a1 at
    // T+10.
    EXPECT_EQ(plans(T + 60000), Lines{"personal:S [a1 l1 g1] resume [a1] courier [a1 l1 g1] sub auto oldest 10"});

    seed([](PersistedState& p) { p.courier_off = Json{{"at", 1}}; });
    // With the courier turned off, l1 and g1 have no way left and drop out of the plan entirely.
    EXPECT_EQ(plans(T + 60000), Lines{"personal:S [a1] resume [a1] courier [] sub auto oldest 10"});
}

TEST_F(Plan, NotesGoWithAWakeButNeverAlone) {
    seed([&](PersistedState& p) {
        p.subs["s1"] = subscription("S");
        p.subs["s2"] = subscription("T");
        p.queue.push_back(queued_item("n1", "personal", "s1", "S", T, "note"));
        p.queue.push_back(queued_item("w1", "personal", "s1", "S", T));
        p.queue.push_back(queued_item("n2", "personal", "s2", "T", T, "note"));
    });
    // n1 rides with w1 in session S, but n2 is the only item for session T, so T gets no plan.
    EXPECT_EQ(plans(T + 60000), Lines{"personal:S [n1 w1] resume [n1 w1] courier [n1 w1] sub s1 oldest 0"});
}

TEST_F(Plan, WithoutTimesTheItemsCountAsNew) {
    seed([&](PersistedState& p) {
        p.subs["s1"] = subscription("S");
        p.queue.push_back(queued_item("d1", "personal", "s1", "S", T));
        p.queue.back()["at"] = "yesterday";
    });
    // oldest 0 below shows the unreadable "at" was taken as the planning time T, so under the
    // defaults the item is not due at that same instant.
    EXPECT_EQ(plans(T), Lines{});
    ScopedEnv grace("QUILLMERE_RESUME_GRACE_MS", "-5000");
    // Only a negative grace makes an item timed "now" due at once.
    EXPECT_EQ(plans(T), Lines{"personal:S [d1] resume [d1] courier [d1] sub s1 oldest 0"});
}
