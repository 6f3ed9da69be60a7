// The scheduler tick, its due triggers and its small helpers, and the list
// cache's change detection.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "resident/service/list_cache.h"
#include "resident/state/state.h"
#include "resident/tokens/token_store.h"
#include "resident/wakes/tick.h"
#include "support/json_text.h"
#include "support/resident_process.h"
#include "support/run_async.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "util/env.h"

using namespace std::chrono_literals;
using resident::DeliveryPlan;
using resident::ResidentState;
using resident::TriggerFiring;
using testing_support::ScopedEnv;
using testing_support::TempHome;
using testing_support::parse;
using util::Json;

namespace {

// Writes state.json into the home and loads it, so each case starts from exactly the given JSON.
// The token store lives under tokens in the same home.
std::shared_ptr<ResidentState> state_with(const TempHome& home, const std::string& file) {
    testing_support::write_file(home.file("state.json"), file);
    return resident::load_state(std::make_shared<resident::FileStore>(home.file("tokens")));
}

// Each firing is written as space/trigger/item; so an empty space or item shows as nothing between
// the separators, and the order of firings is kept.
std::string firings_text(const std::vector<TriggerFiring>& firings) {
    std::string text;
    for (const auto& f : firings) text += f.space + "/" + f.trigger_id + "/" + f.item_id + ";";
    return text;
}

// ---------------------------------------------------------------- due triggers

TEST(DueTriggers, Cases) {
    // The real clock is used here only to build retry times a minute ahead and a millisecond
    // behind.
    const std::int64_t now = static_cast<std::int64_t>(util::now_ms());
    // g1 and g2 are trigger subscriptions. w1 has no kind, so its items fire only when their
    // delivery marks them as trigger items.
    const std::string trigger_subs = R"("subs": {"g1": {"kind": "trigger"}, "g2": {"kind": "trigger"}, "w1": {}})";
    struct Case {
        const char* name;
        std::string queue;
        std::string extra = "";
        const char* firing = nullptr;          // a trigger being fired
        const char* service_paused = nullptr;  // a space the service paused
        const char* expected;
    };
    const std::string later = std::to_string(now + 60'000);
    const std::string earlier = std::to_string(now - 1);
    // The expectations show at most one firing per trigger, taken from its first eligible item in
    // queue order. Items without a space fire with an empty space. A retry still ahead holds back
    // its whole trigger, while 1e300 is not read as a time, so that item fires. A local pause, a
    // service pause, or a trigger already firing suppresses firing.
    const Case cases[] = {
        {"first item per trigger, in queue order",
         R"([{"id": "i1", "sub": "g1", "space": "p", "d": {"kind": "wake"}},
             {"id": "i2", "sub": "g2", "space": "t", "d": {"kind": "wake"}},
             {"id": "i3", "sub": "g1", "space": "p", "d": {"kind": "wake"}}])",
         "", nullptr, nullptr, "p/g1/i1;t/g2/i2;"},
        {"a null trigger value marks a trigger item",
         R"([{"id": "i1", "sub": "w1", "space": "p", "d": {"kind": "wake", "fields": {"trigger": null}}},
             {"id": "i2", "sub": "w1", "space": "p", "d": {"kind": "wake"}}])",
         "", nullptr, nullptr, "p/w1/i1;"},
        {"not a trigger", R"([{"id": "i1", "sub": "w1", "d": {"kind": "wake", "fields": {}}}])", "", nullptr, nullptr,
         ""},
        {"taken items and notes do not fire",
         R"([{"id": "i1", "sub": "g1", "d": {"kind": "wake"}, "takenAt": 5},
             {"id": "i2", "sub": "g1", "d": {"kind": "note"}},
             {"id": "i3", "sub": "g1", "d": {"kind": "wake"}, "takenAt": null}])",
         "", nullptr, nullptr, "/g1/i3;"},
        {"a retry still ahead waits, and holds back later items of its trigger",
         R"([{"id": "i1", "sub": "g1", "d": {"kind": "wake"}, "resumeNextAt": )" + later + R"(},
             {"id": "i2", "sub": "g1", "d": {"kind": "wake"}},
             {"id": "i3", "sub": "g2", "d": {"kind": "wake"}, "resumeNextAt": )" +
             earlier + R"(}])",
         "", nullptr, nullptr, "/g2/i3;"},
        {"a fractional retry time is not a time", R"([{"id": "i1", "sub": "g1", "d": {"kind": "wake"},
             "resumeNextAt": 1e300}])",
         "", nullptr, nullptr, "/g1/i1;"},
        {"paused on this computer", R"([{"id": "i1", "sub": "g1", "d": {"kind": "wake"}}])", R"(, "paused": {"at": 1})",
         nullptr, nullptr, ""},
        {"a trigger being fired", R"([{"id": "i1", "sub": "g1", "d": {"kind": "wake"}},
             {"id": "i2", "sub": "g2", "d": {"kind": "wake"}}])",
         "", "g1", nullptr, "/g2/i2;"},
        {"a space paused by the service", R"([{"id": "i1", "sub": "g1", "space": "t", "d": {"kind": "wake"}},
             {"id": "i2", "sub": "g2", "space": "p", "d": {"kind": "wake"}}])",
         "", nullptr, "t", "p/g2/i2;"},
        {"missing item id", R"([{"sub": "g1", "d": {"kind": "wake"}}])", "", nullptr, nullptr, "/g1/;"},
    };
    // Each case gets a fresh home and state, so the register and link changes of one case never
    // carry into the next.
    for (const auto& c : cases) {
        TempHome home;
        auto state = state_with(home, "{" + trigger_subs + R"(, "queue": )" + c.queue + c.extra + "}");
        // Putting the trigger id into trigger_firings marks it as already firing, so due_triggers
        // passes over it.
        if (c.firing != nullptr) state->trigger_firings.with([&](resident::KeySet& s) { s.insert(c.firing); });
        if (c.service_paused != nullptr)
            state->links.with([&](resident::Links& l) { l[c.service_paused].paused = Json::object(); });
        EXPECT_EQ(firings_text(resident::due_triggers(*state)), c.expected) << c.name;
    }
}

TEST(DueTriggers, RetryTimeAroundNow) {
    TempHome home;
    // kNow equals the item's resumeNextAt, so the three calls probe one millisecond before,
    // exactly at, and one after. The retry is due from that very millisecond on.
    constexpr std::int64_t kNow = 1'700'000'000'000;
    auto state = state_with(home, R"({"subs": {"g1": {"kind": "trigger"}}, "queue": [{"id": "i1", "sub": "g1",
        "d": {"kind": "wake"}, "resumeNextAt": 1700000000000}]})");
    EXPECT_EQ(firings_text(resident::due_triggers_at(*state, kNow - 1)), "") << "1 ms early";
    EXPECT_EQ(firings_text(resident::due_triggers_at(*state, kNow)), "/g1/i1;") << "at that very millisecond";
    EXPECT_EQ(firings_text(resident::due_triggers_at(*state, kNow + 1)), "/g1/i1;") << "1 ms late";
}

// ---------------------------------------------------------------- helpers

TEST(TickHelpers, ResumeLimit) {
    // Unset or non-numeric values fall back to 1,800,000 ms. Numbers below 1000, including 0 and
    // negatives, are raised to 1000, and surrounding blanks are allowed: " 2500 " gives 2500.
    const std::pair<std::optional<std::string>, std::int64_t> cases[] = {
        {std::nullopt, 1'800'000}, {"500", 1000},    {"1000", 1000}, {"0", 1000}, {"-5", 1000}, {"1001", 1001},
        {"abc", 1'800'000},        {" 2500 ", 2500},
    };
    for (const auto& [value, expected] : cases) {
        ScopedEnv env("QUILLMERE_RESUME_LIMIT_MS", value);
        EXPECT_EQ(resident::resume_limit(), std::chrono::milliseconds(expected)) << value.value_or("unset");
    }
}

TEST(TickHelpers, MaxResumeAttempts) {
    // Items are matched by id. c's 9.0 is not counted as an attempt number, so {a, c} gives a's 2,
    // and {a, b} gives the larger 3.
    const std::vector<Json> items = {
        parse(R"({"id": "a", "resumeAttempts": 2})"),   parse(R"({"id": "b", "resumeAttempts": 3})"),
        parse(R"({"id": "c", "resumeAttempts": 9.0})"), parse(R"({"id": "d"})"),
        parse(R"({"id": "e", "resumeAttempts": 7})"),   parse(R"([1])")};
    EXPECT_EQ(resident::max_resume_attempts(items, {"a", "b"}), 3);
    EXPECT_EQ(resident::max_resume_attempts(items, {"a", "c"}), 2);
    // When no requested item has a usable count, the result is nullopt rather than 0.
    EXPECT_EQ(resident::max_resume_attempts(items, {"c", "d"}), std::nullopt);
    EXPECT_EQ(resident::max_resume_attempts(items, {}), std::nullopt);
}

// ---------------------------------------------------------------- the tick

// What a tick did, recorded by test steps.
struct Recorder {
    // events is written from the io thread. The mutex keeps add and copy from overlapping.
    std::mutex mutex;
    std::vector<std::string> events;
    // Counts calls to plan_wakes. It is atomic because run_until polls it from the test thread
    // while the io thread increments it.
    std::atomic<int> ticks{0};

    void add(std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
    std::vector<std::string> copy() {
        std::lock_guard lock(mutex);
        return events;
    }
};

// The step lambdas capture nothing, so the tasks reach the current test's Recorder through this
// global. The fixture sets it in SetUp and clears it in TearDown.
Recorder* recorder = nullptr;

resident::Task<void> recording_delivery(std::shared_ptr<ResidentState> state, DeliveryPlan plan) {
    // Records whether the session key was already in in_flight when the task began, which shows
    // the tick registered it before the task ran.
    const bool registered = state->in_flight.with([&](resident::InFlight& m) { return m.contains(plan.session_key); });
    recorder->add("deliver " + plan.session_key + (registered ? " registered" : " unregistered"));
    // The test relies on this entry to take the session out of in_flight even though the task then
    // throws.
    resident::SessionInDelivery entry(state, plan.session_key);
    throw std::runtime_error("the delivery failed");
    co_return;
}

resident::Task<void> recording_firing(std::shared_ptr<ResidentState> state, TriggerFiring firing) {
    const bool registered =
        state->trigger_firings.with([&](resident::KeySet& s) { return s.contains(firing.trigger_id); });
    recorder->add("fire " + firing.trigger_id + (registered ? " registered" : " unregistered"));
    // The trigger's register entry is tied to this object, so it is released when the task
    // returns.
    resident::TriggerFiringEntry entry(state, firing.trigger_id);
    co_return;
}

// Only the first tick plans a delivery for personal:S1 and a firing of g1, so later ticks start no
// more tasks. settle_held does nothing but record that it ran.
resident::TickSteps recording_steps() {
    return resident::TickSteps{
        .settle_held = [](std::shared_ptr<ResidentState>) -> resident::Task<void> {
            recorder->add("settle");
            co_return;
        },
        .plan_wakes =
            [](ResidentState&) {
                const int tick = ++recorder->ticks;
                recorder->add("plan " + std::to_string(tick));
                return tick == 1 ? std::vector<DeliveryPlan>{{"personal:S1"}} : std::vector<DeliveryPlan>{};
            },
        .delivery_task = recording_delivery,
        .due_triggers =
            [](ResidentState&) {
                // This reads the count that plan_wakes has already raised. The firing is expected
                // on tick 1, so plan_wakes must run first within a tick.
                return recorder->ticks == 1 ? std::vector<TriggerFiring>{{"personal", "g1", "i1"}}
                                            : std::vector<TriggerFiring>{};
            },
        .fire_trigger = recording_firing,
    };
}

class Tick : public ::testing::Test {
protected:
    // Points the global at this test's Recorder before any step can run.
    void SetUp() override { recorder = &record; }
    void TearDown() override { recorder = nullptr; }

    // Runs the tick loop on its own thread until `ticks` ticks have planned;
    // the period is an hour, so every tick that runs was due at once.
    std::vector<std::string> run_until(std::chrono::steady_clock::time_point first, int ticks) {
        boost::asio::io_context io;
        auto handle = resident::spawn_abortable(
            io.get_executor(), "the tick", resident::run_ticks(state, recording_steps(), first, std::chrono::hours(1)));
        // Running io on its own thread lets the test thread poll the counters and then abort.
        std::thread runner([&io] { io.run(); });
        // reached is checked only after the join, so a timeout still stops and joins the loop.
        const bool reached = testing_support::wait_until([&] { return record.ticks >= ticks; });
        // Let the spawned tasks finish, then stop the loop.
        testing_support::wait_until([&] { return registers_empty(); }, 2s);
        // The abort must come before the join: with the next tick an hour away, io.run() would not
        // return on its own.
        handle.abort();
        runner.join();
        EXPECT_TRUE(reached);
        return record.copy();
    }

    bool registers_empty() {
        // Both registers must be empty: no session mid-delivery and no trigger mid-firing.
        return state->in_flight.with([](resident::InFlight& m) { return m.empty(); }) &&
               state->trigger_firings.with([](resident::KeySet& s) { return s.empty(); });
    }

    Recorder record;
    TempHome home;
    // An empty state file gives a state with no subs and no queue, so the recording steps supply
    // every plan.
    std::shared_ptr<ResidentState> state = state_with(home, "{}");
};

TEST_F(Tick, FirstPlanAtOnceAndTasksFreeTheirEntries) {
    // The first tick is due at once, and the next is an hour later, so only tick 1 runs.
    const auto events = run_until(std::chrono::steady_clock::now(), 1);
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0], "plan 1");
    // The register entries were there before the tasks ran.
    EXPECT_NE(std::find(events.begin(), events.end(), "deliver personal:S1 registered"), events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), "fire g1 registered"), events.end());
    // Tick 1 does not settle held items; in the next test only tick 4 does.
    EXPECT_EQ(std::count(events.begin(), events.end(), "settle"), 0);
    // The delivery failed, yet its session left the register.
    EXPECT_TRUE(registers_empty());
    EXPECT_EQ(record.ticks, 1);
}

TEST_F(Tick, LateTicksCatchUpAndTheFourthSettles) {
    // Started three and a half periods ago: ticks 1 to 4 are all due now.
    const auto events = run_until(std::chrono::steady_clock::now() - std::chrono::minutes(210), 4);
    std::vector<std::string> ticks;
    for (const auto& e : events)
        if (e.starts_with("plan") || e == "settle") ticks.push_back(e);
    // settle is recorded before plan 4, so on that tick settling comes before planning.
    EXPECT_EQ(ticks, (std::vector<std::string>{"plan 1", "plan 2", "plan 3", "settle", "plan 4"}));
    EXPECT_EQ(record.ticks, 4);
}

// ---------------------------------------------------------------- list cache

// The change events sent so far, counted by sending a marker and reading up to it.
int changes_since(ResidentState& state, resident::Broadcast::Receiver& receiver) {
    // The marker follows everything sent so far, and each event received before it counts as one
    // change.
    state.change_channel.send(parse(R"({"event": "marker"})"));
    int changes = 0;
    for (;;) {
        auto got = testing_support::run_async(receiver.receive());
        if (!got.event) continue;
        if (util::json_str(*got.event, "event") == "marker") return changes;
        ++changes;
    }
}

TEST(ListCache, PutAnnouncesOnlyRealChanges) {
    TempHome home;
    auto state = state_with(home, "{}");
    auto receiver = state->change_channel.subscribe();
    struct Step {
        const char* value;
        bool announced;
    };
    // A put announces only when the new value differs from the stored one. Object member order is
    // ignored, but array order and integer versus float are not. The very first put always
    // announces, even for an empty list.
    const Step steps[] = {
        {"[]", true},                                       // the first put, even of an empty list
        {"[]", false},                                      // the same again
        {R"([{"a": 1, "b": [1, 2]}])", true},               //
        {R"([{"b": [1, 2], "a": 1}])", false},              // member order does not count
        {R"([{"b": [2, 1], "a": 1}])", true},               // element order does
        {R"([{"b": [2, 1], "a": 1.0}])", true},             // 1 and 1.0 differ
        {R"([{"b": [2, 1], "a": 1.0, "c": null}])", true},  // an added member
    };
    std::int64_t last_at = 0;
    for (const auto& step : steps) {
        resident::cache_put(*state, "personal", "ids", parse(step.value));
        EXPECT_EQ(changes_since(*state, receiver), step.announced ? 1 : 0) << step.value;
        const Json cache = state->list_cache.with([](Json& c) { return c; });
        // The stored list matches the value just put, whether or not it was announced.
        EXPECT_TRUE(util::strict_equal(cache["personal"]["ids"], parse(step.value))) << step.value;
        const std::int64_t at = util::json_i64(cache["personal"], "at");
        // at never goes backwards from one put to the next.
        EXPECT_GE(at, last_at);
        last_at = at;
    }
    // Members keep the order of their first storing, "at" after the first.
    resident::cache_put(*state, "personal", "triggers", parse("[]"));
    resident::cache_put(*state, "personal", "ids", parse("[]"));
    const Json cache = state->list_cache.with([](Json& c) { return c; });
    std::vector<std::string> keys;
    for (const auto& item : cache["personal"].items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ids", "at", "triggers"}));
}

TEST(ListCache, OwnSubscriptionsMakeIdsAndPausedEntries) {
    TempHome home;
    auto state = state_with(home, "{}");
    auto receiver = state->change_channel.subscribe();
    // ids keeps a and b and writes "" for each of the two entries without an id. Ended c, trigger
    // d and e (marked not mine) are left out. The paused list holds b with folder, reason and at
    // taken from session.folder, pausedReason and pausedAt, plus one entry whose fields are all
    // null.
    resident::cache_own_subscriptions(*state, "t1", parse(R"([
        {"id": "a", "state": "active"},
        {"id": "b", "state": "paused", "why": "ci", "agent": {"kind": "claude-code"},
         "session": {"folder": "/src"}, "pausedReason": "too many", "pausedAt": 9, "mine": true},
        {"id": "c", "state": "ended"},
        {"id": "d", "state": "paused", "kind": "trigger"},
        {"id": "e", "state": "paused", "mine": false},
        {"state": "paused"},
        7
    ])"));
    // Both the ids list and the paused list changed, so two announcements.
    EXPECT_EQ(changes_since(*state, receiver), 2);
    const Json cache = state->list_cache.with([](Json& c) { return c; });
    EXPECT_EQ(util::dump(cache["t1"]["ids"]), R"(["a","b","",""])");
    EXPECT_EQ(util::dump(cache["t1"]["paused"]),
              R"([{"space":"t1","id":"b","why":"ci","agent":{"kind":"claude-code"},"folder":"/src",)"
              R"("reason":"too many","at":9},{"space":"t1","id":null,"why":null,"agent":null,"folder":null,)"
              R"("reason":null,"at":null}])");

    // All ended: both lists become empty, each announced once.
    resident::cache_own_subscriptions(*state, "t1", parse(R"([{"id": "a", "state": "ended"}])"));
    EXPECT_EQ(changes_since(*state, receiver), 2);
    // A value that is not a list announces nothing.
    resident::cache_own_subscriptions(*state, "t1", parse(R"({"not": "a list"})"));
    EXPECT_EQ(changes_since(*state, receiver), 0);
}

}  // namespace
