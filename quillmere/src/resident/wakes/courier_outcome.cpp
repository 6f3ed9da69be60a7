#include "resident/wakes/courier_outcome.h"

#include <fmt/format.h>

#include "resident/state/state.h"
#include "resident/wakes/outcomes.h"
#include "util/env.h"
#include "util/log.h"

using util::Json;

namespace resident {

namespace {

std::int64_t now_ms() { return static_cast<std::int64_t>(util::now_ms()); }

}  // namespace

void no_courier(ResidentState& state, const DeliveryPlan& plan, const std::vector<std::string>& ids,
                const std::string& reason) {
    if (ids.empty()) return;
    const std::int64_t now = now_ms();
    const std::string note = fmt::format(
        "No courier for the open session ({}): the wake waits for its wait, the Stop hook or the next prompt.", reason);
    Json item = Json::object();
    item["courierTried"] = now;
    item["courierNote"] = note;
    Json skipped = Json::object();
    skipped["outcome"] = "skipped";
    skipped["reason"] = reason;
    skipped["at"] = now;
    Json entry = Json::object();
    entry["courier"] = std::move(skipped);
    entry["updatedAt"] = now;
    state.with_state([&](PersistedState& core) {
        update_queue_items(core.queue, ids, item);
        update_log_entries(core.wakelog, ids, entry);
    });
    util::log_line(plan.space, fmt::format("session {}: {}", plan.info.session, note));
    save_state(state);
    changed(state);
}

}  // namespace resident
