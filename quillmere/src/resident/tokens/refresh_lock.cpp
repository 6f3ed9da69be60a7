/*
 * Hands out each space's AsyncMutex from state.refresh_locks, creating it on first request under
 * that map's guard, so concurrent callers share one.
 */
#include "resident/tokens/refresh_lock.h"

#include <string>

#include "resident/state/state.h"

namespace resident {

std::shared_ptr<util::AsyncMutex> refresh_lock(ResidentState& state, std::string_view space) {
    return state.refresh_locks.with([&](RefreshLocks& locks) {
        auto& lock = locks[std::string(space)];
        if (!lock) lock = std::make_shared<util::AsyncMutex>();
        return lock;
    });
}

}  // namespace resident
