#pragma once
// The periodic pulls from the service, each a task spawned once at start-up
// that never ends on its own.

#include <memory>

#include "resident/signals.h"

namespace resident {

class ResidentState;

Task<void> history_loop(std::shared_ptr<ResidentState> state);
Task<void> refresh_waits_loop(std::shared_ptr<ResidentState> state);
Task<void> refresh_spaces_loop(std::shared_ptr<ResidentState> state);

}  // namespace resident
