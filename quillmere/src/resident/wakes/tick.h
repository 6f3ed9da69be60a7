#pragma once
// The scheduler tick: every 500 ms it settles held courier messages (every
// fourth tick), starts one delivery task per session that is due and one
// firing task per trigger that is due. It keeps the sessions-in-delivery and
// trigger-firings registers so that nothing is started twice at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "resident/state/signals.h"
#include "resident/wakes/plan.h"
#include "util/json.h"

namespace resident {

class ResidentState;

// A due trigger firing: the space, the trigger's subscription id and the
// queue item that fires it.
struct TriggerFiring {
    std::string space;
    std::string trigger_id;
    std::string item_id;
    bool operator==(const TriggerFiring&) const = default;
};

inline constexpr std::chrono::milliseconds kTickPeriod{500};

// What a tick calls; the real operations by default, replaced in tests.
struct TickSteps {
    std::function<Task<void>(std::shared_ptr<ResidentState>)> settle_held;
    std::function<std::vector<DeliveryPlan>(ResidentState&)> plan_wakes;
    std::function<Task<void>(std::shared_ptr<ResidentState>, DeliveryPlan)> delivery_task;
    std::function<std::vector<TriggerFiring>(ResidentState&)> due_triggers;
    std::function<Task<void>(std::shared_ptr<ResidentState>, TriggerFiring)> fire_trigger;
};
TickSteps default_tick_steps();

// Runs until the process ends; spawned once at start-up.
Task<void> tick(std::shared_ptr<ResidentState> state);

// The tick's loop: ticks at first, first + period, first + 2 × period … on
// the monotonic clock; ticks that are late run one after another until the
// schedule has caught up. Never returns.
Task<void> run_ticks(std::shared_ptr<ResidentState> state, TickSteps steps, std::chrono::steady_clock::time_point first,
                     std::chrono::milliseconds period);

// One tick: registers and spawns (on new strands of the executor) the
// deliveries and firings that are due. The loop settles held messages
// before every fourth.
void tick_once(const boost::asio::any_io_executor& executor, const std::shared_ptr<ResidentState>& state,
               const TickSteps& steps);

// The due trigger firings, in queue order: the oldest untaken wake of each
// trigger whose retry time has come, none while wakes are paused here, for a
// trigger being fired or in a space the service paused.
std::vector<TriggerFiring> due_triggers(ResidentState& state);
// The same at the given wall-clock time (ms).
std::vector<TriggerFiring> due_triggers_at(ResidentState& state, std::int64_t now);

// The time limit of a resumed turn: QUILLMERE_RESUME_LIMIT_MS (default
// 1800000), at least 1000 ms, and 1000 ms below 1001.
std::chrono::milliseconds resume_limit();

// The largest whole-number "resumeAttempts" among the items whose "id" text
// is listed; none when no such item has one.
std::optional<std::int64_t> max_resume_attempts(const std::vector<util::Json>& items,
                                                const std::vector<std::string>& ids);

// Keeps a session key in the sessions-in-delivery register (with no child
// yet) for the life of the object, and announces a change when it leaves, so
// a delivery task frees its session however it ends.
class SessionInDelivery {
public:
    SessionInDelivery(std::shared_ptr<ResidentState> state, std::string key);
    ~SessionInDelivery();
    SessionInDelivery(const SessionInDelivery&) = delete;
    SessionInDelivery& operator=(const SessionInDelivery&) = delete;

private:
    std::shared_ptr<ResidentState> state_;
    std::string key_;
};

// Keeps a trigger id in the trigger-firings register for the life of the
// object, announcing a change when it comes and when it leaves.
class TriggerFiringEntry {
public:
    TriggerFiringEntry(std::shared_ptr<ResidentState> state, std::string trigger_id);
    ~TriggerFiringEntry();
    TriggerFiringEntry(const TriggerFiringEntry&) = delete;
    TriggerFiringEntry& operator=(const TriggerFiringEntry&) = delete;

private:
    std::shared_ptr<ResidentState> state_;
    std::string trigger_id_;
};

}  // namespace resident
