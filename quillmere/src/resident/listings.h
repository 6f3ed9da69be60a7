#pragma once
// The listing ops: the waits and triggers of the person's spaces, the wake
// history, and this computer's own wake log.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "resident/signals.h"
#include "util/json.h"

namespace resident {

class ResidentState;

// Op "waits".
Task<util::Json> list_subscriptions(std::shared_ptr<ResidentState> state, util::Json request);
// Op "triggers".
Task<util::Json> list_triggers(std::shared_ptr<ResidentState> state, util::Json request);
// Op "history".
Task<util::Json> wake_history(std::shared_ptr<ResidentState> state, util::Json request);
// Op "wakes": the newest n entries of the local wake log, of one space
// (none: every space), newest first.
util::Json wakelog_entries(ResidentState& state, std::optional<std::string> space, std::uint64_t n);

}  // namespace resident
