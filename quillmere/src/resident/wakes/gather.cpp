/*
 * Works out, for a waiting connection, which untaken queue items it would take and at what time.
 * gather_in starts from the subscription's own untaken items; a paused state or no own items means
 * nothing to gather. It takes the session from the first own item and widens the scope to the same
 * session's items under subscriptions no connection waits on. The hand-over time comes from their
 * "at" stamps. gather_for_wait reads the two delays and runs gather_in over the state with a copy
 * of the wait holds.
 */
#include "resident/wakes/gather.h"

#include <algorithm>
#include <cstdint>

#include "resident/wakes/handover.h"
#include "util/env.h"
#include "util/saturating.h"

using util::Json;

namespace resident {

namespace {

// A subscription counts as waited on only with a positive hold count; an absent one or a zero does
// not.
bool waited_on(const LocalWaitHolds& holds, const std::string& sub) {
    auto it = holds.find(sub);
    return it != holds.end() && it->second > 0;
}

}  // namespace

std::vector<const Json*> untaken_for_sub(const std::vector<Json>& queue, std::string_view space,
                                         std::string_view sub) {
    std::vector<const Json*> items;
    for (const auto& item : queue) {
        if (is_untaken(item) && util::json_str(item, "space") == space && util::json_str(item, "sub") == sub)
            items.push_back(&item);
    }
    return items;
}

bool in_wait_scope(const Json& item, std::string_view sub, const std::optional<std::string>& session,
                   const LocalWaitHolds& holds) {
    const std::string item_sub = util::json_str(item, "sub");
    if (item_sub == sub) return true;
    // Another subscription's item joins only when the wait has a session, the item's "session"
    // text equals it, and no connection holds a wait on that subscription.
    return session && util::as_str(util::field(item, "session")) == *session && !waited_on(holds, item_sub);
}

std::vector<const Json*> untaken_in_space(const std::vector<Json>& queue, std::string_view space,
                                          std::string_view sub, const std::optional<std::string>& session,
                                          const LocalWaitHolds& holds) {
    std::vector<const Json*> items;
    for (const auto& item : queue) {
        if (is_untaken(item) && util::json_str(item, "space") == space && in_wait_scope(item, sub, session, holds))
            items.push_back(&item);
    }
    return items;
}

std::optional<Gather> gather_in(const PersistedState& p, const LocalWaitHolds& holds, std::string_view space,
                                std::string_view sub, std::int64_t quiet_ms, std::int64_t gather_ms) {
    if (p.paused) return std::nullopt;
    const auto own = untaken_for_sub(p.queue, space, sub);
    if (own.empty()) return std::nullopt;
    // The session comes from the first own item in queue order; when that item has no "session"
    // text, only the subscription's own items are in scope.
    const auto session = util::as_str(util::field(*own.front(), "session"));

    Gather gather;
    std::optional<std::int64_t> oldest, newest;
    for (const Json* item : untaken_in_space(p.queue, space, sub, session, holds)) {
        gather.ids.push_back(util::json_str(*item, "id"));
        // An item with no numeric "at" is still gathered but does not move either time.
        if (auto at = util::as_i64(util::field(*item, "at"))) {
            oldest = std::min(oldest.value_or(*at), *at);
            newest = std::max(newest.value_or(*at), *at);
        }
    }
    // The earlier of the newest item plus the quiet time and the oldest item plus the gather time.
    // With quiet 5000, gather 30000, oldest 1000 and newest 20000, this gives min(25000, 31000) =
    // 25000; with no "at" at all, it gives min(5000, 30000).
    gather.hand_over_at =
        std::min(util::plus_capped(newest.value_or(0), quiet_ms), util::plus_capped(oldest.value_or(0), gather_ms));
    return gather;
}

std::optional<Gather> gather_for_wait(ResidentState& state, std::string_view space, std::string_view sub) {
    const std::int64_t quiet_ms = util::env_ms("QUILLMERE_QUIET_MS", 5000);
    const std::int64_t gather_ms = util::env_ms("QUILLMERE_GATHER_MS", 30000);
    return state.read_state([&](const PersistedState& p) {
        // The holds are copied under their own guard while the state is read, so gather_in works
        // over a fixed copy.
        const LocalWaitHolds holds = state.wait_holds.with([](LocalWaitHolds& h) { return h; });
        return gather_in(p, holds, space, sub, quiet_ms, gather_ms);
    });
}

}  // namespace resident
