#pragma once
// Stand-ins for the wake delivery, the courier settlement, the trigger firing
// and the explanations of a session's prospects, until they are built. The
// tick and the status report call them; each real one replaces its
// declaration here (remove it from this file and include the real header in
// tick.cpp or status.cpp).
//
// The real explain_closed and explain_open run while the status report holds
// the state and links mutexes: they must read only the record they are given.

#include <memory>
#include <string>
#include <vector>

#include "resident/signals.h"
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

// Null for an ended record; otherwise nothing is known yet: null.
util::Json explain_closed(const util::Json& record);
// Null for an ended record; the courier-off explanation when the courier is
// off; otherwise nothing is known yet: null.
util::Json explain_open(const util::Json& record, bool courier_on);

}  // namespace resident
