/*
 * Reduces the service's list of the person's subscriptions to two per-space lists, the ids and the
 * paused rows, and stores any named list in the shared in-memory cache. cache_own_subscriptions
 * builds both lists with own_subscription_lists and hands each to cache_put. cache_put compares
 * and writes inside the cache's lock, then signals a change only when the stored list really
 * differs, so polling an unchanged list wakes no one.
 */
#include "resident/service/list_cache.h"

#include <string>

#include "resident/state/state.h"
#include "util/records.h"

using util::Json;
using util::copy_or_null;

namespace resident {

namespace {

bool is_text(const Json& record, std::string_view key, std::string_view text) {
    const auto value = util::as_str(util::field(record, key));
    return value && *value == text;
}

// Records of the person's own, live subscriptions (a record that is not an
// object counts).
bool counts_as_own(const Json& record) {
    // A record that is not an object is kept rather than dropped, so it still takes a place in
    // "ids".
    if (!record.is_object()) return true;
    // Only a "mine" that reads as false drops the record at this step.
    if (util::as_bool(util::field(record, "mine")) == false) return false;
    return !is_text(record, "state", "ended") && !is_text(record, "kind", "trigger");
}


// Every row gets the same seven keys, each copied or null; "folder" comes from the nested
// "session" object.
Json paused_entry(std::string_view space, const Json& record) {
    Json entry = Json::object();
    entry["space"] = std::string(space);
    entry["id"] = copy_or_null(util::field(record, "id"));
    entry["why"] = copy_or_null(util::field(record, "why"));
    entry["agent"] = copy_or_null(util::field(record, "agent"));
    entry["folder"] = copy_or_null(util::pointer(record, "/session/folder"));
    entry["reason"] = copy_or_null(util::field(record, "pausedReason"));
    entry["at"] = copy_or_null(util::field(record, "pausedAt"));
    return entry;
}

// {"ids": [...], "paused": [...]} of the service's answer.
Json own_subscription_lists(std::string_view space, const Json& subscriptions) {
    Json ids = Json::array();
    Json paused = Json::array();
    if (subscriptions.is_array()) {
        for (const Json& record : subscriptions) {
            if (!counts_as_own(record)) continue;
            ids.push_back(util::json_str(record, "id"));
            // A paused record lands in both lists: its id in "ids" and its row in "paused".
            if (is_text(record, "state", "paused")) paused.push_back(paused_entry(space, record));
        }
    }
    Json lists = Json::object();
    lists["ids"] = std::move(ids);
    lists["paused"] = std::move(paused);
    return lists;
}

}  // namespace

void cache_put(ResidentState& state, std::string_view space, std::string_view name, Json value) {
    const std::int64_t now = static_cast<std::int64_t>(util::now_ms());
    // The comparison and the write happen in one hold of the lock, so no other writer slips
    // between reading the old list and storing the new one.
    const bool differs = state.list_cache.with([&](ListCache& cache) {
        // A cache or space entry of the wrong type is replaced by an empty object instead of
        // failing.
        if (!cache.is_object()) cache = Json::object();
        Json& lists = cache[std::string(space)];
        if (!lists.is_object()) lists = Json::object();
        const Json* before = util::field(lists, name);
        const bool changed_list = before == nullptr || !util::strict_equal(*before, value);
        util::set_key(lists, name, std::move(value));
        // "at" is bumped on every put, even an unchanged one, yet only a differing list signals;
        // polling the same ids twice moves "at" and announces nothing.
        util::set_key(lists, "at", now);
        return changed_list;
    });
    // The change is announced after the lock is released.
    if (differs) changed(state);
}

void cache_own_subscriptions(ResidentState& state, std::string_view space, const Json& subscriptions) {
    Json lists = own_subscription_lists(space, subscriptions);
    // The two puts are separate lock holds, so a reader between them can see the new ids beside
    // the old paused rows.
    cache_put(state, space, "ids", std::move(lists["ids"]));
    cache_put(state, space, "paused", std::move(lists["paused"]));
}

}  // namespace resident
