/*
 * Turns one pushed delivery into state changes inside a single state-locked callback. The
 * delivery's id is checked against a bounded list of seen ids. A new one gets a queue item, an
 * ended, stubbed or unpaused subscription, and a wake-log entry. The helpers above only build or
 * edit Json and run inside that callback, while the delivery's summary and title are made from the
 * delivery alone before it. A trigger's note is marked taken in the queue at once and, for ending,
 * pausing or cancelling reasons, announced on the change channel. The returned Intake says whether
 * a receipt is due, whether anything changed, and which save to wait for.
 */
#include "resident/wakes/intake.h"

#include <optional>

#include <fmt/format.h>

#include "resident/state/state.h"
#include "util/env.h"
#include "util/log.h"
#include "util/records.h"
#include "wake/event_text.h"

using util::Json;
using util::copy_or_null;

namespace resident {

namespace {

// Converts util::now_ms to the signed type the records store.
std::int64_t now_ms() { return static_cast<std::int64_t>(util::now_ms()); }

// The session of the delivery, else of its subscription's record; null when
// neither names one.
Json session_of(const Json& delivery, const Json* record) {
    // The delivery's own "/session/id" wins over the subscription record, and each is used only
    // when as_str reads it as text. A delivery without one and an unknown subscription falls
    // through to null.
    if (auto id = util::as_str(util::pointer(delivery, "/session/id"))) return *id;
    if (record) {
        if (auto id = util::as_str(util::field(*record, "session"))) return *id;
    }
    return nullptr;
}

// Whether this delivery ends its subscription.
bool ends_subscription(const Json& delivery, const std::string& kind, const std::string& reason,
                       const Json* record) {
    // A wake ends its subscription only when it carries "/fields/sub" and either its trigger
    // repeats "once" or the known record is a "wait". Without a record, only the "once" case
    // counts.
    if (kind == "wake") {
        if (!util::pointer(delivery, "/fields/sub")) return false;
        return util::as_str(util::pointer(delivery, "/fields/trigger/repeat")) == "once" ||
               (record && util::json_str(*record, "kind") == "wait");
    }
    // Any kind other than "wake" or "note" never ends a subscription.
    if (kind == "note") return reason == "left" || reason == "cancelled_by" || reason == "ended";
    return false;
}


// {"id", "name"} of the trigger the delivery belongs to, or none.
std::optional<Json> trigger_of(const Json& delivery, const std::string& sub, const Json& record) {
    // The id is always the subscription id. The name comes from the delivery's own
    // "/fields/trigger" when it is an object, else from a record of kind "trigger". A missing name
    // is stored as null.
    Json trigger = Json::object();
    trigger["id"] = sub;
    const Json* given = util::pointer(delivery, "/fields/trigger");
    if (util::is_object(given)) {
        trigger["name"] = copy_or_null(util::field(*given, "name"));
        return trigger;
    }
    if (util::json_str(record, "kind") == "trigger") {
        trigger["name"] = copy_or_null(util::field(record, "name"));
        return trigger;
    }
    return std::nullopt;
}

// "takenAt" starts null: the planner treats an item as untaken while it is null, and a trigger
// note sets it at once.
Json queue_item(const std::string& id, std::string_view space, const std::string& sub, const Json& session,
                std::int64_t now, const Json& delivery) {
    Json item = Json::object();
    item["id"] = id;
    item["space"] = std::string(space);
    item["sub"] = sub;
    item["session"] = session;
    item["at"] = now;
    item["d"] = delivery;
    item["takenAt"] = nullptr;
    return item;
}

// Marks the subscription ended by this delivery, or files the stub of an
// unknown one; a wake clears a pause mark.
void update_subscription(Json& subs, const std::string& sub, std::string_view space, const Json& session,
                         bool ends, const std::string& kind, const std::string& reason, std::int64_t now) {
    // An unknown subscription gets a stub of kind "unknown", already ended at `now` when this
    // delivery ends it. Unlike a known record, it gets no "endedWhy". A known record that is not
    // an object is left untouched.
    auto it = subs.find(sub);
    if (it == subs.end()) {
        Json stub = Json::object();
        stub["space"] = std::string(space);
        stub["kind"] = "unknown";
        stub["session"] = session;
        stub["createdAt"] = now;
        stub["ended"] = ends ? Json(now) : Json();
        it = subs.emplace(sub, std::move(stub)).first;
    } else if (ends && it->is_object()) {
        util::set_key(*it, "ended", now);
        util::set_key(*it, "endedWhy", reason);
    }
    // Every wake, ending or not, removes "paused", including from a stub just made.
    if (kind == "wake" && it->is_object()) it->erase("paused");
}

// The delivery's texts, read before the state is locked.
struct Incoming {
    std::string id;
    std::string sub;
    std::string kind;
    std::string reason;
    std::string summary;
    std::optional<std::string> title;
};

// The outcome is "handed" exactly when a trigger note was taken at intake, with "by" and "note"
// filled; otherwise it is "queued" with both null. Folder, agent and why come from the record
// after update_subscription, so a fresh stub gives nulls there.
Json wakelog_entry(const Incoming& in, std::string_view space, const Json& session, const Json& record,
                   const std::optional<Json>& trigger, const std::optional<std::string>& note, std::int64_t now) {
    Json entry = Json::object();
    entry["id"] = in.id;
    entry["at"] = now;
    entry["space"] = std::string(space);
    entry["sub"] = in.sub;
    entry["session"] = session;
    entry["folder"] = copy_or_null(util::field(record, "folder"));
    entry["agent"] = copy_or_null(util::field(record, "agent"));
    entry["why"] = copy_or_null(util::field(record, "why"));
    entry["kind"] = in.kind;
    entry["reason"] = in.reason;
    entry["summary"] = in.summary;
    entry["title"] = in.title ? Json(*in.title) : Json();
    entry["outcome"] = note ? "handed" : "queued";
    entry["by"] = note ? Json("trigger note") : Json();
    entry["note"] = note ? Json(*note) : Json();
    entry["updatedAt"] = now;
    entry["trigger"] = trigger.value_or(Json());
    return entry;
}

// The display name is the "name" of the space's grant, empty when the space has no grant. "what"
// carries the delivery's reason and "message" the stripped note text.
Json trigger_notice(const Incoming& in, std::string_view space, const Json& grants, const Json& record,
                    const std::string& message) {
    Json event = Json::object();
    event["event"] = "notice";
    event["kind"] = "trigger";
    event["what"] = in.reason;
    event["space"] = std::string(space);
    const Json* grant = util::field(grants, space);
    event["name"] = grant ? util::json_str(*grant, "name") : std::string();
    event["sub"] = in.sub;
    event["trigger"] = copy_or_null(util::field(record, "name"));
    event["message"] = message;
    return event;
}

}  // namespace

// Only leading markers go: a marker later in the text stays.
std::string strip_note_marker(std::string_view lines) {
    while (lines.starts_with(kNoteMarker)) lines.remove_prefix(kNoteMarker.size());
    return std::string(lines);
}

Intake take_delivery(ResidentState& state, std::string_view space, const Json& delivery) {
    Incoming in;
    in.id = util::json_str(delivery, "id");
    // Without an id nothing can be deduplicated or acknowledged, so the default Intake (no
    // receipt, no change) is returned.
    if (in.id.empty()) return {};
    in.sub = util::json_str(delivery, "subscription");
    if (util::nests_deeper(delivery, util::max_kept_depth)) {
        // Kept, it would swell state.json; its receipt still goes out, or the
        // service would send it again and again.
        util::log_line(space, fmt::format("delivery {} for {} refused: it nests deeper than {} levels", in.id, in.sub,
                                          util::max_kept_depth));
        // The receipt is due but nothing was taken in, so the ticket is default-constructed: no
        // save was asked for.
        return Intake{true, false, SaveTicket{}};
    }
    in.kind = util::json_str(delivery, "kind");
    in.reason = util::json_str(delivery, "reason");
    // The texts read only the delivery: made before the lock is taken.
    in.summary = wake::event_summary(delivery);
    in.title = wake::event_title(delivery);

    const bool taken_in = state.with_state_appending([&](PersistedState& p) {
        // A seen id returns false, which leads to the repeat branch after the callback.
        if (p.seen.contains(in.id)) return false;
        // The id is recorded first. Beyond kSeenLimit the oldest ids fall off the front, so a
        // repeat older than that window would be taken in again.
        p.seen.push_back(in.id);
        while (p.seen.size() > kSeenLimit) p.seen.pop_front();

        const std::int64_t now = now_ms();
        const Json* known = util::field(p.subs, in.sub);
        // The record is looked up before update_subscription, so the session and the ending rule
        // see the subscription as it was before this delivery.
        const Json session = session_of(delivery, known);
        p.queue.push_back(queue_item(in.id, space, in.sub, session, now, delivery));

        const bool ends = ends_subscription(delivery, in.kind, in.reason, known);
        update_subscription(p.subs, in.sub, space, session, ends, in.kind, in.reason, now);
        // Copied after update_subscription, so the trigger, the wake-log entry and the notice all
        // see the stub or the ended mark.
        const Json record = copy_or_null(util::field(p.subs, in.sub));

        const auto trigger = trigger_of(delivery, in.sub, record);
        std::optional<std::string> note;
        // Only a note with a trigger is handed over here. The item just pushed is marked taken by
        // "trigger note", so the planner never groups it, and its lines, stripped of markers,
        // become the log's note.
        if (in.kind == "note" && trigger) {
            note = strip_note_marker(util::json_str(delivery, "lines"));
            Json& item = p.queue.back();
            util::set_key(item, "takenAt", now);
            util::set_key(item, "takenBy", "trigger note");
        }
        p.wakelog.push_back(wakelog_entry(in, space, session, record, trigger, note, now));

        // Only notes for "ended", "paused" or "cancelled_by" send a notice; "left" ends the
        // subscription without one.
        if (note && (in.reason == "ended" || in.reason == "paused" || in.reason == "cancelled_by")) {
            state.change_channel.send(trigger_notice(in, space, p.grants, record, *note));
        }
        return true;
    });
    // A repeat reports no change, so the caller announces nothing, yet its ticket still gates the
    // receipt.
    if (!taken_in) return Intake{true, false, state.saves().ask_unless_written()};

    util::log_line(space, fmt::format("delivery {} for {}: {}", in.id, in.sub, in.summary));
    // The log line and the save run after the callback has returned.
    return Intake{true, true, save_state(state)};
}

}  // namespace resident
