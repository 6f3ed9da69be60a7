#pragma once
// Ending a space whose sign-in no longer works on this computer.

#include <string_view>

namespace resident {

class ResidentState;

// Deletes the space's refresh token, marks its grant ended with the reason,
// ends its subscriptions ("left"), fails its queued wake-log entries, tells
// the person (a "signed_out" notice), closes its live connection and drops
// its access token; then logs, saves and announces. Waits on nothing and
// cannot fail. The caller holds the space's refresh lock.
void end_connection(ResidentState& state, std::string_view space, std::string_view reason);

}  // namespace resident
