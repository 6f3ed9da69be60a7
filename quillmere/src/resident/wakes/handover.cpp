/*
 * Moves queued wakes from untaken to taken by a named taker and reports what became of them.
 * hand_items marks the items under with_state through mark_taken, reports the outcome when asked,
 * then announce_hand_over saves and signals. give_back undoes a take by the same taker and sets
 * the wake-log entries back to "queued". record_outcome groups deliveries by the space of their
 * wake-log entry for acknowledgements, using ack_outcome for the word unless the caller gives one,
 * and sends a notice for each wake. Every wake-log lookup uses the newest entry with the id.
 */
#include "resident/wakes/handover.h"

#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "resident/state/messages.h"
#include "resident/state/records.h"
#include "resident/state/state.h"
#include "util/env.h"
#include "util/log.h"
#include "util/records.h"

using util::Json;
using util::copy_or_null;

namespace resident {

namespace {

std::int64_t now_ms() { return static_cast<std::int64_t>(util::now_ms()); }


// A copy of the newest wake-log entry of the delivery; null when it has gone.
Json log_entry_copy(ResidentState& state, const std::string& id) {
    // A copy, so the entry can be used after the state's lock is released.
    return state.read_state([&](const PersistedState& p) { return copy_or_null(newest_log_entry(p.wakelog, id)); });
}

// Any field missing from the log entry becomes null in the notice; the name is the grant's name,
// which may be empty.
Json wake_notice(const Json& delivery, const Json& entry, const std::string& name, std::string_view by) {
    Json notice = Json::object();
    notice["kind"] = "wake";
    notice["delivery"] = util::json_str(delivery, "id");
    notice["space"] = copy_or_null(util::field(entry, "space"));
    notice["name"] = name;
    for (const char* key : {"sub", "session", "folder", "agent", "why", "summary"}) {
        notice[key] = copy_or_null(util::field(entry, key));
    }
    notice["by"] = std::string(by);
    notice["outcome"] = copy_or_null(util::field(entry, "outcome"));
    return notice;
}

// The newest entry whose "id" text is `id`, searched from the end.
template <class Log>
auto newest_with_id(Log& wakelog, std::string_view id) -> decltype(&wakelog.front()) {
    // The search runs from the end, so when several entries share an id, the latest one is found.
    for (auto it = wakelog.rbegin(); it != wakelog.rend(); ++it) {
        if (util::json_str(*it, "id") == id) return &*it;
    }
    return nullptr;
}

}  // namespace

const Json* newest_log_entry(const std::vector<Json>& wakelog, std::string_view id) {
    return newest_with_id(wakelog, id);
}

Json* newest_log_entry(std::vector<Json>& wakelog, std::string_view id) { return newest_with_id(wakelog, id); }

std::string session_key(const Json& record) {
    // A missing part becomes the empty text: a record with only a session "x" gives ":x".
    return util::json_str(record, "space") + ":" + util::json_str(record, "session");
}

std::set<std::string> session_keys_of(const std::vector<Json>& queue, const std::vector<std::string>& ids) {
    std::set<std::string> keys;
    for (const auto& item : queue) {
        // Items whose "session" is not a text give no key. Items already taken still count here,
        // as long as they are named by ids.
        if (id_in(ids, item) && util::as_str(util::field(item, "session"))) keys.insert(session_key(item));
    }
    return keys;
}

bool is_known_open_idle(const Json& entry, const std::set<std::string>& keys) {
    return util::json_str(entry, "what") == "open_idle" && keys.contains(session_key(entry));
}

void drop_known_open_idle(std::vector<Json>& attention, const std::set<std::string>& keys) {
    std::erase_if(attention, [&](const Json& entry) { return is_known_open_idle(entry, keys); });
}

std::vector<Json> mark_taken(PersistedState& p, const std::vector<std::string>& ids, std::string_view by) {
    // One time stamps each item's "takenAt"; the log entries' "updatedAt" reads the clock again
    // for each entry.
    const std::int64_t now = now_ms();
    std::vector<Json> deliveries;
    for (auto& item : p.queue) {
        // Items that are already taken are skipped, so a second taker of the same ids gets
        // nothing.
        if (!id_in(ids, item) || !is_untaken(item)) continue;
        util::set_key(item, "takenAt", now);
        util::set_key(item, "takenBy", std::string(by));
        deliveries.push_back(copy_or_null(util::field(item, "d")));
    }
    // The wake log is updated through each handed delivery's "id" after the queue pass, and is
    // left alone for deliveries whose entry has gone.
    for (const auto& delivery : deliveries) {
        if (Json* entry = newest_log_entry(p.wakelog, util::json_str(delivery, "id"))) {
            util::set_key(*entry, "outcome", "handed");
            util::set_key(*entry, "by", std::string(by));
            util::set_key(*entry, "updatedAt", now_ms());
        }
    }
    // The sessions now being served lose their "open_idle" attention entries.
    drop_known_open_idle(p.attention, session_keys_of(p.queue, ids));
    return deliveries;
}

void announce_hand_over(ResidentState& state, const std::vector<Json>& handed, std::string_view by) {
    if (handed.empty()) return;
    // The save first: the writer starts on it while the rest is done here.
    save_state(state);
    changed(state);
    util::log_line("", fmt::format("handed {} item(s) to {}: {}", handed.size(), by,
                                   fmt::join(collect_ids(handed), ", ")));
}

std::vector<Json> hand_items(ResidentState& state, const std::vector<std::string>& ids, std::string_view by,
                             bool record) {
    // The marking happens under one state lock, so two takers cannot both take an item.
    auto handed = state.with_state([&](PersistedState& p) { return mark_taken(p, ids, by); });
    if (record) record_outcome(state, handed, by);
    announce_hand_over(state, handed, by);
    return handed;
}

void give_back(ResidentState& state, const std::vector<std::string>& ids, std::string_view by, std::string_view why) {
    const auto given = state.with_state([&](PersistedState& p) {
        std::vector<std::string> back;
        for (auto& item : p.queue) {
            // Only items taken by this same `by` go back; items of another taker or untaken items
            // are left alone.
            if (!id_in(ids, item) || !is_taken_by(item, by)) continue;
            // "takenAt" is set to null while "takenBy" is removed.
            util::set_key(item, "takenAt", nullptr);
            item.erase("takenBy");
            back.push_back(util::json_str(item, "id"));
            if (Json* entry = newest_log_entry(p.wakelog, back.back())) {
                util::set_key(*entry, "outcome", "queued");
                util::set_key(*entry, "by", nullptr);
                util::set_key(*entry, "updatedAt", now_ms());
            }
        }
        return back;
    });
    // When nothing came back, there is no signal, log line or save.
    if (given.empty()) return;
    changed(state);
    util::log_line("", fmt::format("gave {} item(s) back to the queue, {}: {}", given.size(), why,
                                   fmt::join(given, ", ")));
    save_state(state);
}

bool mark_handed(std::vector<Json>& wakelog, std::string_view id, std::string_view failure) {
    Json* entry = newest_log_entry(wakelog, id);
    if (!entry) return false;
    // The outcome becomes "failed" and the note quotes the command's failure text.
    util::set_key(*entry, "outcome", "failed");
    util::set_key(*entry, "note", fmt::format("Handed to `listen --exec`; the command {}.", failure));
    util::set_key(*entry, "updatedAt", now_ms());
    return true;
}

std::string ack_outcome(const std::vector<Json>& wakelog, std::string_view by, std::string_view first_id) {
    // Any taker not beginning with "resume" or "courier" is acknowledged as "handed".
    if (!by.starts_with("resume") && !by.starts_with("courier")) return "handed";
    const Json* entry = newest_log_entry(wakelog, first_id);
    // When the first item's entry has gone, the word is "resumed".
    if (!entry) return "resumed";
    return util::json_str(*entry, "outcome");
}

void record_outcome(ResidentState& state, const std::vector<Json>& deliveries, std::string_view by) {
    record_outcome(state, deliveries, by, std::nullopt, std::nullopt);
}

void record_outcome(ResidentState& state, const std::vector<Json>& deliveries, std::string_view by,
                    const std::optional<std::string>& outcome, const std::optional<std::string>& reason) {
    if (deliveries.empty()) return;

    // A delivery whose log entry has gone gets a null copy, so it falls into the group for the
    // empty space.
    std::unordered_map<std::string, std::vector<AckItem>> groups;
    for (const auto& delivery : deliveries) {
        const std::string id = util::json_str(delivery, "id");
        const Json entry = log_entry_copy(state, id);
        groups[util::json_str(entry, "space")].push_back({id, util::json_str(delivery, "subscription")});
    }
    for (const auto& [space, items] : groups) {
        // An outcome from the caller serves every group; otherwise each group takes the word from
        // the log entry of its first item.
        const std::string said = outcome ? *outcome : state.read_state([&](const PersistedState& p) {
            return ack_outcome(p.wakelog, by, items.front().delivery);
        });
        send_acks(state, space, items, said, by, reason, std::nullopt);
    }

    for (const auto& delivery : deliveries) {
        // Only deliveries of kind "wake" get a notice.
        if (util::json_str(delivery, "kind") != "wake") continue;
        const Json entry = log_entry_copy(state, util::json_str(delivery, "id"));
        const auto grant = grant_of(state, util::json_str(entry, "space"));
        // A space with no grant gives an empty name in the notice.
        const std::string name = grant ? util::json_str(*grant, "name") : std::string();
        notice(state, wake_notice(delivery, entry, name, by));
    }
}

}  // namespace resident
