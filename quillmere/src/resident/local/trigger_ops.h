#pragma once
// The trigger ops: creating a trigger, and cancelling, pausing or resuming one.

#include <memory>
#include <string>

#include "resident/local/ops.h"
#include "resident/state/signals.h"
#include "util/json.h"

namespace resident {

class ResidentState;

// Op "trigger_create": the reply.
Task<OpReply> trigger_create(std::shared_ptr<ResidentState> state, util::Json request);
// Ops "trigger_cancel" and "trigger_pause", told apart by the op name.
Task<OpReply> trigger_cancel(std::shared_ptr<ResidentState> state, std::string op, util::Json request);

}  // namespace resident
