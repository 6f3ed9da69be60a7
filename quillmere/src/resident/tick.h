#pragma once
// The scheduler tick: every 500 ms it starts the deliveries and trigger
// firings that are due.

#include <memory>

#include "resident/signals.h"

namespace resident {

class ResidentState;

// Runs until the process ends; spawned once at start-up.
Task<void> tick(std::shared_ptr<ResidentState> state);

}  // namespace resident
