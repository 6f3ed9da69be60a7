#pragma once
// Op "take": the hook command's op, with which Claude Code's Stop and
// UserPromptSubmit hooks collect the wakes queued for their session.

#include <memory>
#include <string>

#include "resident/signals.h"
#include "util/json.h"

namespace resident {

class ResidentState;

Task<util::Json> op_take(std::shared_ptr<ResidentState> state, std::string team, util::Json request);

}  // namespace resident
