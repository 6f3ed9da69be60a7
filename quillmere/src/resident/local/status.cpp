/*
 * Builds the status snapshot from one consistent view of the persisted state and the space links.
 * status holds both for the whole build. build first counts held records and untaken queue items
 * in one pass, then makes one row per grant and one per subscription record. It copies the
 * courier, in-flight, list-cache, wait-hold and firing registers, each under its own lock.
 * count_waits and mark_of then reduce those rows and the list cache to the wait counts and the
 * one-word mark.
 */
#include "resident/local/status.h"

#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "local/wire.h"
#include "resident/state/state.h"
#include "resident/tokens/token_store.h"
#include "resident/wakes/handover.h"
#include "resident/wakes/sessions.h"
#include "util/addresses.h"
#include "util/build_config.h"
#include "util/env.h"
#include "util/records.h"
#include "util/text.h"

using util::Json;
using util::field_or_null;

namespace resident {

namespace {

bool text_is(const Json& record, std::string_view key, std::string_view text) {
    return util::json_str(record, key) == text;
}


// The counts the rows show, taken in one pass over the records and the queue.
struct RowCounts {
    std::map<std::string, std::int64_t, std::less<>> held_by_space;    // live records held here
    std::map<std::string, std::int64_t, std::less<>> queued_by_space;  // untaken queue items
    // Untaken queue items, counted by subscription id.
    std::map<std::string, std::int64_t, std::less<>> queued_by_sub;

    // A key that was never counted reads as 0. The transparent comparator lets a string_view key
    // be looked up without building a std::string.
    static std::int64_t of(const std::map<std::string, std::int64_t, std::less<>>& counts, std::string_view key) {
        const auto found = counts.find(key);
        return found != counts.end() ? found->second : 0;
    }
};

RowCounts count_rows(const PersistedState& s) {
    RowCounts counts;
    // Ended records and records marked "elsewhere" are not counted as held.
    for (const auto& [id, record] : s.subs.items())
        if (!is_ended(record) && !util::json_true(record, "elsewhere"))
            ++counts.held_by_space[util::json_str(record, "space")];
    for (const Json& item : s.queue) {
        // Taken queue items count nowhere.
        if (!is_untaken(item)) continue;
        ++counts.queued_by_space[util::json_str(item, "space")];
        ++counts.queued_by_sub[util::json_str(item, "sub")];
    }
    return counts;
}

// The first rule that matches wins: ended, then paused, then connected, then offline when records
// are held here, else idle. For example, a link that is both paused and connected reads "paused";
// no link with 2 held records reads "offline"; no link with 0 held reads "idle".
std::string space_state(const Json& grant, const Link* link, std::int64_t held) {
    if (is_ended(grant)) return "ended";
    if (link != nullptr && link->paused) return "paused";
    if (link != nullptr && link->connected) return "connected";
    return held > 0 ? "offline" : "idle";
}

Json space_row(const std::string& space, const Json& grant, const Link* link, const RowCounts& counts) {
    const std::int64_t held = RowCounts::of(counts.held_by_space, space);
    Json row = Json::object();
    row["space"] = space;
    for (const char* key : {"slug", "name", "grantId", "install", "connectedAt", "ended", "endedAt"})
        row[key] = field_or_null(grant, key);
    row["socket"] = link != nullptr && link->connected;
    row["state"] = space_state(grant, link, held);
    row["store"] = store_of(grant);
    // tokenExpiresAt is set only when the link holds a token; without a link, socket is false and
    // refreshes is 0.
    row["tokenExpiresAt"] = link != nullptr && link->token ? Json(link->valid_until) : Json();
    row["refreshes"] = link != nullptr ? link->refreshes : 0;
    row["paused"] = link != nullptr && link->paused ? *link->paused : Json();
    row["lastError"] = link != nullptr && link->last_error ? Json(*link->last_error) : Json();
    row["held"] = held;
    row["queued"] = RowCounts::of(counts.queued_by_space, space);
    return row;
}

Json subscription_row(const std::string& id, const Json& record, const RowCounts& counts, bool courier_on) {
    // A record that is not an object starts the row from an empty object. The "id" and "queued"
    // values then replace any keys of the same name.
    Json row = record.is_object() ? record : Json::object();
    util::set_key(row, "id", id);
    util::set_key(row, "queued", RowCounts::of(counts.queued_by_sub, id));
    // explain_closed and explain_open read the row after id and queued are set. The resume path is
    // removed only after they have run.
    util::set_key(row, "resumable", explain_closed(row));
    util::set_key(row, "couriered", explain_open(row, courier_on));
    if (auto resume = row.find("resume"); resume != row.end() && resume->is_object()) resume->erase("path");
    return row;
}

// The counts and pauses that come from the list cache and the local records.
struct WaitCounts {
    // Sets of ids, so an id found both in the cache and in the local records is counted once
    // within each set.
    std::set<std::string> own;
    std::set<std::string> automations;
    // Becomes false when any signed-in space has no entry in the list cache.
    bool known = true;
    Json paused_elsewhere = Json::array();
};

void add_texts(std::set<std::string>& into, const Json* list) {
    // Non-array lists and non-string elements are skipped.
    if (list == nullptr || !list->is_array()) return;
    for (const Json& element : *list)
        if (element.is_string()) into.insert(element.get<std::string>());
}

WaitCounts count_waits(const PersistedState& s, const Json& cache) {
    WaitCounts counts;
    for (const auto& [space, grant] : s.grants.items()) {
        const Json* lists = util::field(cache, space);
        if (lists == nullptr) {
            counts.known = false;
            continue;
        }
        add_texts(counts.own, util::field(*lists, "ids"));
        add_texts(counts.automations, util::field(*lists, "triggers"));
        const Json* paused = util::field(*lists, "paused");
        if (paused == nullptr || !paused->is_array()) continue;
        for (const Json& entry : *paused)
            if (!s.subs.contains(util::json_str(entry, "id"))) counts.paused_elsewhere.push_back(entry);
    }
    for (const auto& [id, record] : s.subs.items()) {
        // Local records count only when not ended and when their space still has a grant. Trigger
        // records go to automations, all others to own. For example, cache ids ["a"] plus a local
        // non-trigger record "b" give mine 2.
        if (is_ended(record) || !s.grants.contains(util::json_str(record, "space"))) continue;
        (text_is(record, "kind", "trigger") ? counts.automations : counts.own).insert(id);
    }
    return counts;
}

Json waits_object(const WaitCounts& counts) {
    Json waits = Json::object();
    waits["mine"] = counts.own.size();
    waits["automations"] = counts.automations.size();
    waits["known"] = counts.known;
    waits["pausedElsewhere"] = counts.paused_elsewhere;
    return waits;
}

bool any_row(const Json& rows, const auto& condition) {
    for (const Json& row : rows)
        if (condition(row)) return true;
    return false;
}

std::string mark_of(const PersistedState& s, const Json& spaces, const Json& subscriptions, const WaitCounts& counts) {
    // The precedence is needs_you, then paused, then offline, then connected. With no spaces the
    // mark is offline. A lone "idle" space with nothing else pending reads "connected".
    const bool needs_you =
        !s.attention.empty() || !counts.paused_elsewhere.empty() ||
        any_row(spaces, [](const Json& row) { return text_is(row, "state", "ended"); }) ||
        any_row(subscriptions, [](const Json& row) { return !is_ended(row) && util::json_set(row, "paused"); });
    if (needs_you) return "needs_you";
    if (s.paused) return "paused";
    if (spaces.empty() || any_row(spaces, [](const Json& row) { return text_is(row, "state", "offline"); }))
        return "offline";
    return "connected";
}

// The newest wake time known here: the wake log's last entry, or the
// service's newest, whichever is later.
Json last_wake_at(ResidentState& state, const PersistedState& s) {
    std::optional<std::int64_t> newest;
    // A last wake log entry without an integer "at" contributes nothing.
    if (!s.wakelog.empty()) newest = util::as_i64(util::field(s.wakelog.back(), "at"));
    state.service_wake_times.with([&](ServiceWakeTimes& times) {
        for (const auto& [space, at] : times)
            if (!newest || at > *newest) newest = at;
    });
    // Null when neither the wake log nor the service times give a value.
    return newest ? Json(*newest) : Json();
}

Json text_array(const std::vector<std::string>& texts) {
    Json array = Json::array();
    for (const auto& text : texts) array.push_back(text);
    return array;
}

Json build(ResidentState& state, const PersistedState& s, Links& links) {
    const RowCounts row_counts = count_rows(s);
    Json spaces = Json::array();
    for (const auto& [space, grant] : s.grants.items()) {
        const auto link = links.find(space);
        spaces.push_back(space_row(space, grant, link != links.end() ? &link->second : nullptr, row_counts));
    }
    Json subscriptions = Json::array();
    for (const auto& [id, record] : s.subs.items())
        subscriptions.push_back(subscription_row(id, record, row_counts, !s.courier_off));

    // The courier keys are copied first, so resuming is the in-flight keys not being delivered.
    // For example, in-flight {k1, k2} with couriers {k2} gives resuming [k1] and delivering [k2].
    const KeySet delivering = state.couriers.with([](KeySet& keys) { return keys; });
    const std::vector<std::string> resuming = state.in_flight.with([&](InFlight& in_flight) {
        std::vector<std::string> keys;
        for (const auto& [key, pid] : in_flight)
            if (!delivering.contains(key)) keys.push_back(key);
        return keys;
    });
    // The cache is copied, so count_waits runs without holding the list cache's lock.
    const Json cache = state.list_cache.with([](ListCache& c) { return c; });
    const WaitCounts counts = count_waits(s, cache);

    Json snapshot = Json::object();
    snapshot["ok"] = true;
    snapshot["version"] = util::build::version;
    snapshot["protocol"] = local::protocol_version;
    snapshot["pid"] = static_cast<std::int64_t>(::getpid());
    snapshot["startedAt"] = state.started_at;
    snapshot["store"] = std::string(state.store->name());
    snapshot["stay"] = state.stay.load();
    // lossy_utf8 lets a data directory path that is not valid UTF-8 still go into the JSON.
    snapshot["dataDir"] = util::lossy_utf8(util::data_dir().string());
    snapshot["site"] = util::site_url();
    // Null when not paused.
    snapshot["paused"] = s.paused ? *s.paused : Json();
    snapshot["mark"] = mark_of(s, spaces, subscriptions, counts);
    snapshot["lastWakeAt"] = last_wake_at(state, s);
    snapshot["login"] = state.login_progress.with([](SignInSlot& slot) { return slot.progress.value_or(Json()); });
    snapshot["loginFailed"] =
        state.login_failed.with([](std::optional<Json>& failed) { return failed.value_or(Json()); });
    snapshot["newSpaces"] = state.offered_spaces.with([](std::vector<Json>& offered) { return Json(offered); });
    snapshot["spaces"] = std::move(spaces);
    snapshot["subscriptions"] = std::move(subscriptions);
    // Only subscriptions with a live hold appear, because WaitHolds erases counts that reach zero.
    snapshot["waiting"] = state.wait_holds.with([](LocalWaitHolds& holds) {
        Json waiting = Json::object();
        for (const auto& [id, count] : holds) waiting[id] = count;
        return waiting;
    });
    snapshot["waits"] = waits_object(counts);
    snapshot["attention"] = Json(s.attention);
    snapshot["resuming"] = text_array(resuming);
    snapshot["delivering"] = text_array({delivering.begin(), delivering.end()});
    Json courier = Json::object();
    courier["on"] = !s.courier_off;
    courier["off"] = s.courier_off ? *s.courier_off : Json();
    courier["model"] = "haiku";
    snapshot["courier"] = std::move(courier);
    snapshot["firing"] = state.trigger_firings.with([](KeySet& firing) {
        return text_array({firing.begin(), firing.end()});
    });
    return snapshot;
}

}  // namespace

Json status(ResidentState& state) {
    // The state lock is taken first and the links lock inside it, and build runs with both held.
    return state.read_state([&](const PersistedState& s) {
        return state.links.with([&](Links& links) { return build(state, s, links); });
    });
}

}  // namespace resident
