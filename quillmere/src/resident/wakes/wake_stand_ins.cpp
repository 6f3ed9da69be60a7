/*
 * Defines settle_held with an empty body, so the tick's call changes nothing.
 */
#include "resident/wakes/wake_stand_ins.h"

#include "resident/state/state.h"
#include "resident/wakes/tick.h"

using util::Json;

namespace resident {

void settle_held(ResidentState&) {}

}  // namespace resident
