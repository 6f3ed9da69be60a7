#pragma once
// What a waiting connection takes, and from when on: the untaken wakes of its
// subscription, with those of its session's other subscriptions that no other
// connection waits for, once the newest has been quiet for a while or the
// oldest has waited long enough.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "resident/state/state.h"
#include "util/json.h"

namespace resident {

struct Gather {
    std::vector<std::string> ids;   // the items in scope, in queue order
    std::int64_t hand_over_at = 0;  // ms since the epoch
};

// Reads QUILLMERE_QUIET_MS (5000) and QUILLMERE_GATHER_MS (30000) at each call.
std::optional<Gather> gather_for_wait(ResidentState& state, std::string_view space, std::string_view sub);

// The same over copies, for the state's queue and the waited-on map.
std::optional<Gather> gather_in(const PersistedState& persisted, const LocalWaitHolds& holds,
                                std::string_view space, std::string_view sub, std::int64_t quiet_ms,
                                std::int64_t gather_ms);

// The untaken items of the space and subscription, in queue order.
std::vector<const util::Json*> untaken_for_sub(const std::vector<util::Json>& queue, std::string_view space,
                                               std::string_view sub);
// Whether an item of the wait's space belongs to the wait: its own
// subscription, or the wait's session through a subscription nobody waits on.
bool in_wait_scope(const util::Json& item, std::string_view sub, const std::optional<std::string>& session,
                   const LocalWaitHolds& holds);
// The untaken items of the space in the wait's scope, in queue order.
std::vector<const util::Json*> untaken_in_space(const std::vector<util::Json>& queue, std::string_view space,
                                                std::string_view sub, const std::optional<std::string>& session,
                                                const LocalWaitHolds& holds);

}  // namespace resident
