#include "resident/wakes/wake_stand_ins.h"

#include "resident/state/state.h"
#include "resident/wakes/tick.h"

using util::Json;

namespace resident {

void settle_held(ResidentState&) {}

Task<void> fire_trigger(std::shared_ptr<ResidentState> state, TriggerFiring firing) {
    // Nothing fires yet: the entry the tick made goes quietly, so a queued
    // trigger wake does not announce a change on every tick.
    state->trigger_firings.with([&](KeySet& firings) { firings.erase(firing.trigger_id); });
    co_return;
}

}  // namespace resident
