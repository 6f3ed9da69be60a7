#pragma once
// The resident process's whole life: lock, socket, state, serving, shut-down.

#include <boost/asio/awaitable.hpp>

namespace resident {

// Runs the resident until it stops; the exit code (0 or 1).
boost::asio::awaitable<int> run(bool stay);

}  // namespace resident
