#pragma once
// A trigger's firing: its due item handed over, a new headless Claude Code
// session started for it in the trigger's folder, mode and model, and what
// came of it recorded.

#include <memory>

#include "resident/state/signals.h"

namespace resident {

class ResidentState;
struct TriggerFiring;

// The task the tick starts for a due trigger item. It keeps the trigger in
// the firings register until it ends, and never fails: every way of not
// starting a session is recorded as a failed session.
Task<void> fire_trigger(std::shared_ptr<ResidentState> state, TriggerFiring firing);

}  // namespace resident
