#pragma once
// The delivery of one planned session: is `claude` here, is the session
// open; then a closed session is resumed in a headless turn, an open one
// gets its wakes by courier or keeps them queued for its own wait and hooks,
// and when Claude Code cannot tell, the wakes wait and it looks again later.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "resident/state/signals.h"
#include "resident/wakes/plan.h"

namespace resident {

class ResidentState;

// The task the tick starts for a plan: keeps the session in delivery while
// deliver_to_session runs.
Task<void> delivery_task(std::shared_ptr<ResidentState> state, DeliveryPlan plan);

// Carries out the plan; every result is written into the state.
Task<void> deliver_to_session(std::shared_ptr<ResidentState> state, DeliveryPlan plan);

// The part for a session Claude Code lists as open with `status` (and
// `address`, where a courier sends to), at `now` (ms).
Task<void> deliver_to_open_session(std::shared_ptr<ResidentState> state, DeliveryPlan plan, std::string status,
                                   std::optional<std::string> address, std::int64_t now);

// The mode a resume or courier of the subscription's session starts from,
// worked out afresh (the transcript is read, so off the run time's threads):
// update_session, else the default from "unknown".
Task<SessionMode> current_mode(std::shared_ptr<ResidentState> state, std::string sub);

// The first words of a resume turn's prompt.
extern const std::string_view kResumePreamble;

}  // namespace resident
