#pragma once
// Stand-ins for the courier settlement and the trigger firing, until they
// are built. The tick calls them; each real one replaces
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

// Settles courier messages held in sessions: nothing yet.
void settle_held(ResidentState& state);

// Fires a due trigger: for now it only frees the trigger's entry in the
// firings register. The real one keeps it with a TriggerFiringEntry.
Task<void> fire_trigger(std::shared_ptr<ResidentState> state, TriggerFiring firing);

}  // namespace resident
