/*
 * Drives the resident's periodic work. run_ticks sleeps to an absolute schedule, awaits
 * settle_held on every fourth tick, and calls tick_once, which asks plan_wakes and due_triggers
 * for work and spawns one detached task per plan and per firing. Before spawning, tick_once writes
 * each session key into in_flight and each trigger id into trigger_firings, so the next scan
 * already sees them as busy; due_triggers_at, for one, skips a trigger id found there.
 * SessionInDelivery and TriggerFiringEntry are guards that put the same keys in for their
 * lifetime, then erase them and announce a change. Steps come through TickSteps so that tests can
 * replace them.
 */
#include "resident/wakes/tick.h"

#include <algorithm>
#include <set>

#include <boost/asio/this_coro.hpp>

#include "resident/state/state.h"
#include "resident/wakes/courier_outcome.h"
#include "resident/wakes/delivery.h"
#include "resident/wakes/trigger_firing.h"
#include "util/env.h"
#include "util/tasks.h"

using util::Json;

namespace resident {

namespace {

// An item belongs to a trigger when its delivery "d" carries /fields/trigger. Failing that, it
// belongs to one when the subscription record named by the item's "sub" is an object of kind
// "trigger". Because the delivery is checked first, an item can count even after its record is
// gone.
bool is_trigger_item(const Json& item, const Json& subs, const std::string& sub) {
    const Json* delivery = util::field(item, "d");
    if (delivery != nullptr && util::pointer(*delivery, "/fields/trigger") != nullptr) return true;
    const Json* record = util::field(subs, sub);
    return record != nullptr && record->is_object() && util::json_str(*record, "kind") == "trigger";
}

// Only a delivery object whose "kind" is "wake" can start a firing; an absent or non-object "d"
// never counts.
bool is_wake(const Json& item) {
    const Json* delivery = util::field(item, "d");
    return delivery != nullptr && delivery->is_object() && util::as_str(util::field(*delivery, "kind")) == "wake";
}

}  // namespace

TickSteps default_tick_steps() {
    return TickSteps{
        .settle_held = settle_held,
        .plan_wakes = plan_wakes,
        .delivery_task = delivery_task,
        .due_triggers = due_triggers,
        .fire_trigger = fire_trigger,
    };
}

// The first tick is due at once, at the moment tick starts, and the next ones follow every
// kTickPeriod after it.
Task<void> tick(std::shared_ptr<ResidentState> state) {
    const auto first = std::chrono::steady_clock::now();
    co_await run_ticks(std::move(state), default_tick_steps(), first, kTickPeriod);
}

Task<void> run_ticks(std::shared_ptr<ResidentState> state, TickSteps steps, std::chrono::steady_clock::time_point first,
                     std::chrono::milliseconds period) {
    const auto executor = co_await boost::asio::this_coro::executor;
    // The counter is bumped before it is tested, so settling happens on ticks 4, 8, 12 and so on,
    // never on the first tick.
    std::uint64_t counter = 0;
    // The schedule is absolute: a late tick does not move the ones after it.
    for (auto next = first;; next += period) {
        co_await util::sleep_until(next);
        ++counter;
        // Awaited, so that one settling never overlaps the next.
        if (counter % 4 == 0) co_await steps.settle_held(state);
        // tick_once only spawns and does not await, so a slow delivery or firing never holds back
        // the schedule.
        tick_once(executor, state, steps);
    }
}

void tick_once(const boost::asio::any_io_executor& executor, const std::shared_ptr<ResidentState>& state,
               const TickSteps& steps) {
    for (auto& plan : steps.plan_wakes(*state)) {
        // The session is registered here, in the same synchronous step as its spawn, with 0
        // standing for "no child yet". This way a plan made on the next tick cannot race the task
        // before it starts.
        state->in_flight.with([&](InFlight& in_flight) { in_flight.insert_or_assign(plan.session_key, 0); });
        util::spawn_detached(executor, "the delivery task", steps.delivery_task(state, std::move(plan)));
    }
    for (auto& firing : steps.due_triggers(*state)) {
        state->trigger_firings.with([&](KeySet& firings) { firings.insert(firing.trigger_id); });
        util::spawn_detached(executor, "a trigger firing", steps.fire_trigger(state, std::move(firing)));
    }
}

// resumeNextAt is compared with wall-clock milliseconds, not with the steady clock that drives the
// schedule.
std::vector<TriggerFiring> due_triggers(ResidentState& state) {
    return due_triggers_at(state, static_cast<std::int64_t>(util::now_ms()));
}

std::vector<TriggerFiring> due_triggers_at(ResidentState& state, std::int64_t now) {
    return state.read_state([&](const PersistedState& s) {
        std::vector<TriggerFiring> firings;
        if (s.paused) return firings;
        const auto paused_spaces = state.links.with(service_paused_spaces);
        // This is a snapshot copy of the set, taken once, so the scan below works on a fixed view
        // of what is already firing.
        const auto firing = state.trigger_firings.with([](KeySet& set) { return set; });

        std::set<std::string> looked_at;  // only the first item of each trigger counts
        for (const Json& item : s.queue) {
            if (!is_untaken(item)) continue;
            const std::string sub = util::json_str(item, "sub");
            if (!is_trigger_item(item, s.subs, sub)) continue;
            if (!is_wake(item)) continue;
            // A trigger is marked as looked at before the firing, paused-space and time checks. So
            // a blocked oldest wake also hides that trigger's later wakes. For example, with A
            // (trigger t, resumeNextAt in the future) queued ahead of B (trigger t, due), t yields
            // nothing.
            if (!looked_at.insert(sub).second) continue;
            const std::string space = util::json_str(item, "space");
            if (firing.contains(sub) || paused_spaces.contains(space)) continue;
            const auto next_at = util::as_i64(util::field(item, "resumeNextAt"));
            // A missing resumeNextAt means the item is due at once. A time equal to now is also
            // due, because the test is strict.
            if (next_at && *next_at > now) continue;
            firings.push_back(TriggerFiring{space, sub, util::json_str(item, "id")});
        }
        return firings;
    });
}

std::chrono::milliseconds resume_limit() {
    const std::int64_t limit = util::env_ms("QUILLMERE_RESUME_LIMIT_MS", 1'800'000);
    // For example, 500 or 0 become 1000, while 1001 and above stay as they are.
    return std::chrono::milliseconds(limit < 1001 ? 1000 : limit);
}

// Items are skipped when their id is missing or not listed, and so are attempts that are not whole
// numbers. With ids {a, b}, where a has 2 attempts and b has 5, the result is 5.
std::optional<std::int64_t> max_resume_attempts(const std::vector<Json>& items, const std::vector<std::string>& ids) {
    std::optional<std::int64_t> largest;
    for (const Json& item : items) {
        const auto id = util::as_str(util::field(item, "id"));
        if (!id || std::find(ids.begin(), ids.end(), *id) == ids.end()) continue;
        const auto attempts = util::as_i64(util::field(item, "resumeAttempts"));
        if (attempts && (!largest || *attempts > *largest)) largest = attempts;
    }
    return largest;
}

SessionInDelivery::SessionInDelivery(std::shared_ptr<ResidentState> state, std::string key)
    : state_(std::move(state)), key_(std::move(key)) {
    // insert_or_assign resets to 0 an entry that tick_once already made, so the guard takes over
    // that session rather than adding a second entry.
    state_->in_flight.with([&](InFlight& in_flight) { in_flight.insert_or_assign(key_, 0); });
}

SessionInDelivery::~SessionInDelivery() {
    state_->in_flight.with([&](InFlight& in_flight) { in_flight.erase(key_); });
    // The change is announced after the erase, so anyone woken by it sees the session free.
    changed(*state_);
}

TriggerFiringEntry::TriggerFiringEntry(std::shared_ptr<ResidentState> state, std::string trigger_id)
    : state_(std::move(state)), trigger_id_(std::move(trigger_id)) {
    // Inserting is harmless if tick_once already added the id. The destructor erases it either
    // way, so the trigger can be picked again on the first tick after the guard ends.
    state_->trigger_firings.with([&](KeySet& firings) { firings.insert(trigger_id_); });
    changed(*state_);
}

TriggerFiringEntry::~TriggerFiringEntry() {
    state_->trigger_firings.with([&](KeySet& firings) { firings.erase(trigger_id_); });
    changed(*state_);
}

}  // namespace resident
