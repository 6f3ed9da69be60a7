#pragma once
// Ending a space whose sign-in no longer works on this computer.

#include <memory>
#include <string>

#include "resident/state/signals.h"

namespace resident {

class ResidentState;

// Deletes the space's refresh token, marks its grant ended with the reason,
// ends its subscriptions ("left"), fails its queued wake-log entries, tells
// the person (a "signed_out" notice), closes its live connection and drops
// its access token; then logs, saves and announces. Cannot fail. The caller
// holds the space's refresh lock.
Task<void> end_connection(std::shared_ptr<ResidentState> state, std::string space, std::string reason);

}  // namespace resident
