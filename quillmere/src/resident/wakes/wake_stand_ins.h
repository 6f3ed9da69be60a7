#pragma once
// Stand-ins for the wake delivery, the courier settlement and the trigger
// firing, until they are built. The tick calls them; each real one replaces
// its declaration here (remove it from this file and include the real header
// in tick.cpp).

#include <memory>
#include <string>
#include <vector>

#include "resident/state/signals.h"
#include "util/json.h"

namespace resident {

class ResidentState;
struct TriggerFiring;

// One session due for delivery; the tick reads only its session key.
struct DeliveryPlan {
    std::string session_key;  // "{space}:{session}"
};

// The sessions due for delivery now: none yet.
std::vector<DeliveryPlan> plan_wakes(ResidentState& state);

// Delivers one plan: for now it only keeps the session in the
// sessions-in-delivery register while it runs, and frees it at its end.
Task<void> delivery_task(std::shared_ptr<ResidentState> state, DeliveryPlan plan);

// Settles courier messages held in sessions: nothing yet.
void settle_held(ResidentState& state);

// Fires a due trigger: for now it only frees the trigger's entry in the
// firings register. The real one keeps it with a TriggerFiringEntry.
Task<void> fire_trigger(std::shared_ptr<ResidentState> state, TriggerFiring firing);

}  // namespace resident
