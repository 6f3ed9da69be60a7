/*
 * Dispatches each message the service sends on a space's WebSocket by its "type" text to a
 * handler. Handlers update the persisted subscription records, the space's pause entry in the
 * links table, the log and the notice list. Record edits happen inside with_state, and a handler
 * that edits records then calls save_state and changed, in that order. Deliveries, and the
 * missed-wakes note built here, pass through take_delivery at once. What must wait for the write
 * (the save ticket, whether to announce, the receipt) goes back to the connection as an AfterSave;
 * unknown or non-text types are ignored.
 */
#include "resident/service/service_messages.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "resident/service/service_link.h"
#include "resident/state/messages.h"
#include "resident/state/state.h"
#include "resident/wakes/intake.h"
#include "util/env.h"
#include "util/log.h"

namespace resident {

namespace {

using util::Json;

// Milliseconds from util::now_ms; the timestamp for "ended" and "paused" and the suffix of a
// missed note's id.
std::int64_t now() { return static_cast<std::int64_t>(util::now_ms()); }

// Zero for a missing or non-array value, so a message without "held" or "refused" logs 0 for it.
std::size_t array_size(const Json* value) { return value && value->is_array() ? value->size() : 0; }

// Keeps only the string elements, in order; any other element is skipped rather than failing the
// whole list.
std::vector<std::string> texts_of(const Json* value) {
    std::vector<std::string> texts;
    if (!value || !value->is_array()) return texts;
    for (const auto& element : *value) {
        if (element.is_string()) texts.push_back(element.get<std::string>());
    }
    return texts;
}

// Gives null for an id the state does not hold; checking before operator[] keeps an unknown id
// from adding an empty record.
Json* record_in(PersistedState& p, const std::string& id) {
    if (!util::field(p.subs, id)) return nullptr;
    return &p.subs[id];
}

void on_ready(ResidentState& state, std::string_view space, const Json& message) {
    const std::size_t refused = array_size(util::field(message, "refused"));
    // The suffix appears only when something was refused: 2 held, 0 pending and 1 refused logs
    // "holding 2 subscription(s), 0 pending, refused 1".
    const std::string suffix = refused > 0 ? fmt::format(", refused {}", refused) : "";
    util::log_line(space, fmt::format("holding {} subscription(s), {} pending{}", array_size(util::field(message, "held")),
                                      util::json_i64(message, "pending"), suffix));
    const auto ids = texts_of(util::field(message, "refused"));
    state.with_state([&](PersistedState& p) {
        const std::int64_t at = now();
        for (const auto& id : ids) {
            Json* record = record_in(p, id);
            // Unknown ids and non-object records are skipped, and a record that has already ended
            // keeps its first end time and reason.
            if (!record || !record->is_object() || is_ended(*record)) continue;
            util::set_key(*record, "ended", at);
            util::set_key(*record, "endedWhy", "refused");
        }
    });
    // Saved and signalled after the lock is released, even when no record changed.
    save_state(state);
    changed(state);
}

void set_space_pause(ResidentState& state, std::string_view space, std::optional<Json> pause) {
    // operator[] creates the space's links entry if it has none; passing nullopt clears the pause.
    state.links.with([&](Links& links) { links[std::string(space)].paused = std::move(pause); });
}

std::optional<AfterSave> on_delivery(ResidentState& state, std::string_view space, const Json& message) {
    const Intake intake = take_delivery(state, space, message);
    // A message that take_delivery has not marked as due a receipt returns nothing; otherwise the
    // receipt is built from the message's "id".
    if (!intake.receipt_due) return std::nullopt;
    return AfterSave{intake.ticket, intake.taken_in, receipt_message(util::json_str(message, "id"))};
}

void on_released(ResidentState& state, std::string_view space, const Json& message) {
    const auto ids = texts_of(util::field(message, "subscriptions"));
    state.with_state([&](PersistedState& p) {
        for (const auto& id : ids) {
            // Ids the state does not hold are skipped; known records are flagged "elsewhere", not
            // ended.
            if (Json* record = record_in(p, id); record && record->is_object()) util::set_key(*record, "elsewhere", true);
        }
    });
    util::log_line(space, fmt::format("another connection took over {}", fmt::join(ids, ", ")));
    save_state(state);
    changed(state);
}

std::optional<AfterSave> on_missed(ResidentState& state, std::string_view space, const Json& message) {
    const std::string sub = util::json_str(message, "subscription");
    const std::int64_t n = util::json_i64(message, "n");
    util::log_line(space, fmt::format("missed {} wake(s) of {}: they waited more than 7 days", n, sub));
    // Read under the read lock; the session id stays JSON null when the record or its text
    // "session" is missing.
    Json session_id = state.read_state([&](const PersistedState& p) -> Json {
        const Json* record = util::field(p.subs, sub);
        if (auto session = util::as_str(record ? util::field(*record, "session") : nullptr)) return *session;
        return nullptr;
    });
    Json note = Json::object();
    note["type"] = "delivery";
    // The id joins "m", the subscription and the current milliseconds, so subscription s1 at 1700
    // gives "ms11700".
    note["id"] = fmt::format("m{}{}", sub, now());
    note["subscription"] = sub;
    note["kind"] = "note";
    note["reason"] = "missed";
    note["session"] = Json{{"id", session_id}};
    note["lines"] = fmt::format(
        "[Quillmere note] Missed {} wake(s) of subscription {}: they waited more than 7 days for this computer.", n, sub);
    note["fields"] = Json{{"events", Json::array()}};
    // No receipt: the note never came from the service.
    const Intake intake = take_delivery(state, space, note);
    return AfterSave{intake.ticket, intake.taken_in, std::nullopt};
}

// Copies one key out of a record snapshot, giving JSON null when there is no snapshot or no such
// key.
Json copied(const std::optional<Json>& record, std::string_view key) {
    const Json* value = record ? util::field(*record, key) : nullptr;
    return value ? *value : Json(nullptr);
}

void on_paused(ResidentState& state, std::string_view space, const Json& message) {
    const std::string sub = util::json_str(message, "subscription");
    const std::string reason = util::json_str(message, "reason");
    // Only the two loop-guard reasons with a non-empty subscription id pause one subscription;
    // "space" pauses the whole space, and any other reason is ignored.
    if ((reason == "loop_hour" || reason == "loop_day") && !sub.empty()) {
        // pause_fields edits the record under the lock and returns a copy, so the notice below
        // reads why, agent and folder after the lock is released.
        auto record = state.with_state([&](PersistedState& p) { return pause_fields(record_in(p, sub), message); });
        util::log_line(space, fmt::format("the loop guard paused {} ({})", sub, reason));
        Json notice_object = Json::object();
        notice_object["kind"] = "needs_you";
        notice_object["what"] = "loop_guard";
        notice_object["space"] = std::string(space);
        // A space with no grant gives an empty name.
        notice_object["name"] = name_field(grant_of(state, space)).value_or("");
        notice_object["sub"] = sub;
        notice_object["reason"] = reason;
        notice_object["why"] = copied(record, "why");
        notice_object["agent"] = copied(record, "agent");
        notice_object["folder"] = copied(record, "folder");
        notice(state, std::move(notice_object));
        save_state(state);
        changed(state);
    } else if (reason == "space") {
        // The whole message becomes the space's pause; only the links entry changes here, so
        // changed is signalled with no save_state.
        set_space_pause(state, space, message);
        util::log_line(space, fmt::format("wakes paused in this space by {}", util::json_str(message, "by")));
        changed(state);
    }
}

}  // namespace

std::optional<std::string> name_field(const std::optional<Json>& object) {
    if (!object) return std::nullopt;
    return util::json_str(*object, "name");
}

// A record that is not an object comes back unchanged; otherwise its "paused" is replaced, and the
// returned copy includes the new pause.
std::optional<Json> pause_fields(Json* record, const Json& message) {
    if (!record) return std::nullopt;
    Json pause = Json::object();
    pause["reason"] = util::json_str(message, "reason");
    pause["at"] = now();
    if (record->is_object()) util::set_key(*record, "paused", std::move(pause));
    return *record;
}

// Only delivery and missed hand work back to the connection; every other type finishes here and
// gives nullopt.
std::optional<AfterSave> on_service_message(const std::shared_ptr<ResidentState>& state, std::string_view space,
                                            const Json& message) {
    auto type = util::as_str(util::field(message, "type"));
    if (!type) return std::nullopt;
    if (*type == "ready") {
        on_ready(*state, space, message);
    } else if (*type == "error") {
        util::log_line(space, fmt::format("the service said: {} {}", util::json_str(message, "error"),
                                          util::json_str(message, "message")));
    } else if (*type == "resumed") {
        set_space_pause(*state, space, std::nullopt);
        util::log_line(space, "wakes resumed");
        changed(*state);
    } else if (*type == "expired") {
        // The refresh runs as a task of its own, so this handler does not wait for it.
        start_refresh_task(state, std::string(space));
    } else if (*type == "delivery") {
        return on_delivery(*state, space, message);
    } else if (*type == "released") {
        on_released(*state, space, message);
    } else if (*type == "missed") {
        return on_missed(*state, space, message);
    } else if (*type == "paused") {
        on_paused(*state, space, message);
    }
    return std::nullopt;
}

}  // namespace resident
