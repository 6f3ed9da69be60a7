#pragma once
// The resident's status report: identity, pause, one row per space and per
// subscription, the counts of the person's subscriptions and automations,
// what needs the person, what is being delivered now, and the one-word
// "mark" for the menu bar icon. Built afresh on every call.

#include "util/json.h"

namespace resident {

class ResidentState;

// The StatusSnapshot. The caller holds none of the state's locks: the state
// and links mutexes are held for the whole build, the other registers are
// read one at a time inside them.
util::Json status(ResidentState& state);

}  // namespace resident
