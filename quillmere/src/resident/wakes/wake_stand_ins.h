#pragma once
// A stand-in for the courier settlement, until it is built. The tick calls
// it; the real one replaces its declaration here (remove it from this file
// and include the real header in tick.cpp).

#include <memory>
#include <string>
#include <vector>

#include "resident/state/signals.h"
#include "util/json.h"

namespace resident {

class ResidentState;

// Settles courier messages held in sessions: nothing yet.
void settle_held(ResidentState& state);

}  // namespace resident
