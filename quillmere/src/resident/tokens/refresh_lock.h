#pragma once
// The per-space lock that serialises everything touching a space's tokens:
// refreshes, sign-in, sign-out. Waiters are served first come, first served.

#include <memory>
#include <string_view>

#include "util/async_mutex.h"

namespace resident {

class ResidentState;

// The space's refresh lock, made on first use; the same lock for the life of
// the process. Hold the returned pointer while the guard lives.
std::shared_ptr<util::AsyncMutex> refresh_lock(ResidentState& state, std::string_view space);

}  // namespace resident
