#pragma once
// What becomes of a courier into an open session: the wakes delivered, held
// for the session's person, or given back to the queue; and the record that
// no courier could run.

#include <string>
#include <vector>

#include "resident/wakes/plan.h"

namespace resident {

class ResidentState;

// Records on the items that no courier runs for the open session, and why;
// nothing for an empty list. Their later plans keep them for the hooks and
// waits. Saves and announces.
void no_courier(ResidentState& state, const DeliveryPlan& plan, const std::vector<std::string>& ids,
                const std::string& reason);

}  // namespace resident
