#pragma once
// What the results of resumes and couriers share: the notes on items that
// stay queued, and readers of the queue and the wake log by item id.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "resident/state/messages.h"
#include "resident/wakes/plan.h"
#include "util/json.h"

namespace resident {

class ResidentState;
struct PersistedState;

// Sets "resumeNote" and "resumeNextAt" (null when none is given) on every
// queue item whose id is listed. Saves nothing: the caller saves.
void note_resume(ResidentState& state, const std::vector<std::string>& ids, const std::optional<std::string>& note,
                 std::optional<std::int64_t> next);

// The "d" of each queue item whose id is listed, in queue order.
std::vector<util::Json> deliveries_of(const std::vector<util::Json>& queue, const std::vector<std::string>& ids);
// The "d" of the queue items with the id.
std::vector<util::Json> delivery_of(const std::vector<util::Json>& queue, std::string_view id);
// The id and "sub" of each queue item whose id is listed (missing: empty).
std::vector<AckItem> ack_pairs(const std::vector<util::Json>& queue, const std::vector<std::string>& ids);

// Sets each member of `keys` on the newest wake-log entry of every id;
// ids without an entry are passed over.
void update_log_entries(std::vector<util::Json>& wakelog, const std::vector<std::string>& ids,
                        const util::Json& keys);
// Sets each member of `keys` on every queue item whose id is listed.
void update_queue_items(std::vector<util::Json>& queue, const std::vector<std::string>& ids, const util::Json& keys);

// Removes the session's "open_idle" and "resume_failed" entries.
void drop_open_idle_notices(std::vector<util::Json>& attention, std::string_view session);

// The tool names joined by ", " with each run of one name written once:
// Bash, Bash, Edit → "Bash, Edit".
std::string runs_once(const std::vector<std::string>& names);

// The subscription's "why" as it is; null when the record or the key is missing.
util::Json why_of(const PersistedState& core, std::string_view sub);

// Appends the session's part of an attention entry, in this order: "space",
// "name" (the space's grant name), "sub", "session", "folder", "configDir",
// "why", "open" and "delivery" (the first id, null when there is none).
void add_session_fields(ResidentState& state, const DeliveryPlan& plan, const std::vector<std::string>& ids,
                        const std::string& open, util::Json& entry);

}  // namespace resident
