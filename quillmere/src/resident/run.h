#pragma once
// The resident process's whole life: lock, socket, state, serving, shut-down.

#include <boost/asio/awaitable.hpp>

namespace resident {

class ResidentState;

// Runs the resident until it stops; the exit code (0 or 1). With `stay` (the
// service manager's start) it waits for a running resident to end instead of
// giving way, and never exits for idleness.
boost::asio::awaitable<int> run(bool stay);

// Nothing held (no live subscription, no untaken wake, no delivery under way)
// and nobody connected.
bool is_idle(ResidentState& state);

// The program file changed or vanished since the start; false when it had no
// stamp at the start.
bool binary_changed(ResidentState& state);

}  // namespace resident
