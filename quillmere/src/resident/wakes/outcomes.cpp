/*
 * Shared helpers for the resume and courier paths that read and write the persisted queue, wake
 * log, attention list and subscriptions, matching items by id through id_in. The writers set keys
 * with util::set_key and never save. note_resume takes the state lock itself, add_session_fields
 * reads under it, and the rest work on containers the caller passes in.
 */
#include "resident/wakes/outcomes.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "resident/state/records.h"
#include "resident/state/state.h"
#include "resident/wakes/handover.h"
#include "util/records.h"

using util::Json;

namespace resident {

void note_resume(ResidentState& state, const std::vector<std::string>& ids, const std::optional<std::string>& note,
                 std::optional<std::int64_t> next) {
    Json keys = Json::object();
    // An absent note or time writes null, which also clears a value set earlier.
    keys["resumeNote"] = util::text_or_null(note);
    keys["resumeNextAt"] = next ? Json(*next) : Json();
    state.with_state([&](PersistedState& core) { update_queue_items(core.queue, ids, keys); });
}

std::vector<Json> deliveries_of(const std::vector<Json>& queue, const std::vector<std::string>& ids) {
    std::vector<Json> deliveries;
    for (const Json& item : queue)
        if (id_in(ids, item)) deliveries.push_back(util::field_or_null(item, "d"));
    return deliveries;
}

std::vector<Json> delivery_of(const std::vector<Json>& queue, std::string_view id) {
    return deliveries_of(queue, {std::string(id)});
}

std::vector<AckItem> ack_pairs(const std::vector<Json>& queue, const std::vector<std::string>& ids) {
    std::vector<AckItem> pairs;
    for (const Json& item : queue)
        if (id_in(ids, item)) pairs.push_back({util::json_str(item, "id"), util::json_str(item, "sub")});
    return pairs;
}

void update_log_entries(std::vector<Json>& wakelog, const std::vector<std::string>& ids, const Json& keys) {
    for (const std::string& id : ids) {
        // Only the newest entry of each id changes; older entries of a repeated id keep their
        // values.
        Json* entry = newest_log_entry(wakelog, id);
        if (entry == nullptr) continue;
        for (const auto& [key, value] : keys.items()) util::set_key(*entry, key, value);
    }
}

void update_queue_items(std::vector<Json>& queue, const std::vector<std::string>& ids, const Json& keys) {
    for (Json& item : queue) {
        // Every matching object item is updated, not only the first.
        if (!item.is_object() || !id_in(ids, item)) continue;
        for (const auto& [key, value] : keys.items()) util::set_key(item, key, value);
    }
}

void drop_open_idle_notices(std::vector<Json>& attention, std::string_view session) {
    std::erase_if(attention, [&](const Json& entry) {
        const std::string what = util::json_str(entry, "what");
        // Entries match on session alone, whatever their space, unlike the open-idle lookup, which
        // also checks the space.
        return (what == "open_idle" || what == "resume_failed") && util::json_str(entry, "session") == session;
    });
}

void add_session_fields(ResidentState& state, const DeliveryPlan& plan, const std::vector<std::string>& ids,
                        const std::string& open, Json& entry) {
    entry["space"] = plan.space;
    entry["name"] = grant_name(state, plan.space);
    entry["sub"] = plan.sub;
    entry["session"] = plan.info.session;
    entry["folder"] = plan.info.folder;
    entry["configDir"] = util::text_or_null(plan.info.config_dir);
    entry["why"] = state.read_state([&](const PersistedState& core) { return why_of(core, plan.sub); });
    entry["open"] = open;
    entry["delivery"] = ids.empty() ? Json() : Json(ids.front());
}

Json why_of(const PersistedState& core, std::string_view sub) {
    const Json* record = util::field(core.subs, sub);
    return record != nullptr ? util::field_or_null(*record, "why") : Json();
}

std::string runs_once(const std::vector<std::string>& names) {
    std::vector<std::string> runs;
    for (const auto& name : names)
        if (runs.empty() || runs.back() != name) runs.push_back(name);
    return fmt::format("{}", fmt::join(runs, ", "));
}

}  // namespace resident
