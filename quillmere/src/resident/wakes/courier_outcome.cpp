/*
 * Turns a courier's result into state changes: for delivered wakes the wake log is updated and the
 * session's hold entries are dropped, held ones get a marker and a deadline on their queue items
 * plus an attention entry, and any other outcome gives them back to the queue untaken. Each path
 * changes the queue and wake log inside one with_state call, then saves and announces through
 * save_state and changed. settle_held later reads the held items, looks for each marker in its
 * transcript on the blocking pool, and passes each one that was seen or is past its deadline to
 * settle_one. That call marks it delivered or releases it. Item ids tie queue items to their
 * wake-log entries.
 */
#include "resident/wakes/courier_outcome.h"

#include <algorithm>

#include <fmt/format.h>

#include "resident/state/attention.h"
#include "resident/state/messages.h"
#include "resident/state/records.h"
#include "resident/state/state.h"
#include "resident/wakes/handover.h"
#include "resident/wakes/outcomes.h"
#include "resume/harness.h"
#include "resume/transcripts.h"
#include "util/blocking.h"
#include "util/env.h"
#include "util/log.h"
#include "util/records.h"
#include "util/saturating.h"
#include "util/text.h"

using resume::CourierOutcome;
using util::Json;

namespace resident {

namespace {

// The taker credited through record_outcome when a settled item has no "takenBy" text left.
constexpr std::string_view kCourierTaker = "courier claude-code";
// The note put on a held item's courierNote and resumeNote when it is released unseen.
constexpr std::string_view kNotAccepted =
    "Held by the open session and not accepted in time (its person denied it, or it expired). The wake waits for the "
    "session's wait, the Stop hook or the next prompt.";

std::int64_t now_ms() { return static_cast<std::int64_t>(util::now_ms()); }

// Delay, in milliseconds, from a give-back to the item's resumeNextAt: 30 s unless
// QUILLMERE_OPEN_CHECK_MS sets it.
std::int64_t open_check_ms() { return util::env_ms("QUILLMERE_OPEN_CHECK_MS", 30000); }

// Records a sent courier: every id's wake-log entry becomes "delivered" by `by`, and the session's
// "held" and "open_idle" attention entries are dropped in the same state change; the deliveries
// are read afterwards for record_outcome.
void delivered(ResidentState& state, const DeliveryPlan& plan, const std::vector<std::string>& ids,
               const std::string& by, const Json& summary, const std::string& via, const CourierOutcome& outcome) {
    const std::string described = resume::describe_delivery(outcome);
    Json entry = Json::object();
    entry["outcome"] = "delivered";
    entry["by"] = by;
    entry["note"] = fmt::format("Delivered into the open session by Quillmere's courier ({}) — {}.", via, described);
    entry["courier"] = summary;
    entry["updatedAt"] = now_ms();
    state.with_state([&](PersistedState& core) {
        update_log_entries(core.wakelog, ids, entry);
        drop_session_holds(core.attention, plan);
    });
    const auto deliveries =
        state.read_state([&](const PersistedState& core) { return deliveries_of(core.queue, ids); });
    record_outcome(state, deliveries, by);
    util::log_line(plan.space, fmt::format("courier delivered {} wake(s) into session {}: {}", ids.size(),
                                           plan.info.session, described));
}

void held(ResidentState& state, const DeliveryPlan& plan, const std::vector<std::string>& ids, const std::string& by,
          const Json& summary, const CourierOutcome::Held& outcome, const std::string& marker,
          const std::optional<std::filesystem::path>& transcript, const std::vector<AckItem>& pairs) {
    const std::int64_t now = now_ms();
    const std::int64_t hold = hold_ms(plan.info.config_folder());
    // Whole minutes rounded up for the two notes: a hold of 90000 ms gives 1 + 1 = 2 min, while
    // 120000 ms gives exactly 2.
    const std::int64_t minutes = hold / 60000 + (hold % 60000 != 0 ? 1 : 0);
    // The deadline stored as courier.until; settle_held releases the item once the clock passes it
    // and the marker is still unseen.
    const std::int64_t until = util::plus_capped(now, hold);
    Json kept = Json::object();
    kept["state"] = "held";
    kept["at"] = now;
    kept["until"] = until;
    kept["marker"] = marker;
    // Null when there is no transcript; held_items then reads no path, so the message can never be
    // seen and only the deadline settles it.
    kept["transcript"] = transcript ? Json(util::lossy_utf8(transcript->string())) : Json();
    Json item = Json::object();
    item["courier"] = std::move(kept);
    Json entry = Json::object();
    entry["outcome"] = "held";
    entry["by"] = by;
    entry["note"] = fmt::format(
        "Held by the open session for its person ({}). It is delivered if they approve it there within about {} min; "
        "otherwise it waits for the session's next prompt or wait. Quillmere doesn't send it again meanwhile.",
        outcome.text, minutes);
    entry["courier"] = summary;
    entry["updatedAt"] = now;
    state.with_state([&](PersistedState& core) {
        // The queue items get the courier object that held_items reads back later; the wake-log
        // entries say "held".
        update_queue_items(core.queue, ids, item);
        update_log_entries(core.wakelog, ids, entry);
    });
    // The pairs were read by finish_courier before any change, and the acks carry the outcome
    // "held" with the session's text.
    send_acks(state, plan.space, pairs, "held", by, outcome.text, std::nullopt);

    Json notice = Json::object();
    notice["what"] = "held";
    // A resume hint is given only for a Claude Code session; other agents get an empty text.
    const std::string open = plan.info.agent == resume::claude_code().name()
                                 ? resume::claude_code().resume_hint(plan.info)
                                 : std::string();
    add_session_fields(state, plan, ids, open, notice);
    notice["until"] = until;
    notice["message"] = fmt::format(
        "Quillmere's message for the open session in {} is waiting for your approval there (\"Message from "
        "@quillmere\"): the session's permission mode is in another class than the courier's, or it holds every "
        "message. Approve it in that session within about {} min — or the wake waits for its next prompt.",
        plan.info.folder, minutes);
    add_attention(state, std::move(notice));
    util::log_line(plan.space,
                   fmt::format("courier: session {} holds the message for its person ({}); looked for in its "
                               "transcript until {}",
                               plan.info.session, outcome.text, util::format_time(until)));
}

// The ids among `ids` whose queue items the taker `by` still holds.
std::vector<std::string> still_taken_by(const std::vector<Json>& queue, const std::vector<std::string>& ids,
                                        std::string_view by) {
    std::vector<std::string> held;
    for (const Json& item : queue)
        if (id_in(ids, item) && is_taken_by(item, by))
            held.push_back(util::json_str(item, "id"));
    return held;
}

// Puts the items the courier `by` still holds back in the queue untaken with
// the courier way closed, so that they wait for the session's own wait, hooks
// or a resume; their wake-log entries get `entry`. Returns the ids given back.
std::vector<std::string> give_back(ResidentState& state, const std::vector<std::string>& ids, std::string_view by,
                                   const std::string& note, Json entry) {
    // The same note goes into courierNote and resumeNote, the taker is cleared, and resumeNextAt
    // is set one open-check delay ahead.
    const std::int64_t now = now_ms();
    Json item = Json::object();
    item["takenAt"] = nullptr;
    item["takenBy"] = nullptr;
    item["courierTried"] = now;
    item["courierNote"] = note;
    item["resumeNote"] = note;
    item["resumeNextAt"] = util::plus_capped(now, open_check_ms());
    entry["updatedAt"] = now;
    return state.with_state([&](PersistedState& core) {
        // Only ids still taken by `by` when the state is changed are updated, so an item settled
        // or taken again meanwhile stays as it is; an empty result means nothing changed.
        const std::vector<std::string> given = still_taken_by(core.queue, ids, by);
        update_queue_items(core.queue, given, item);
        update_log_entries(core.wakelog, given, entry);
        return given;
    });
}

void given_back(ResidentState& state, const DeliveryPlan& plan, const std::vector<std::string>& ids,
                const std::string& by, const Json& summary, const CourierOutcome& outcome) {
    // "refused" gets its own note naming the session setting; any other outcome word that is
    // neither sent nor held goes into the general note.
    const std::string word(resume::outcome_word(outcome));
    const std::string described = resume::describe_delivery(outcome);
    const std::string note =
        word == "refused"
            ? fmt::format("The open session refuses session messages ({}); Quillmere never changes that setting "
                          "(crossSessionInbound). The wake waits for its wait, the Stop hook or the next prompt.",
                          described)
            : fmt::format("Quillmere's courier couldn't deliver it into the open session ({}: {}). The wake waits for "
                          "its wait, the Stop hook or the next prompt.",
                          word, described);
    Json entry = Json::object();
    entry["outcome"] = "queued";
    entry["by"] = nullptr;
    entry["courier"] = summary;
    // The ids given back are not used here; finish_courier saves and announces either way.
    give_back(state, ids, by, note, std::move(entry));
    util::log_line(plan.space, fmt::format("courier for session {}: {} ({})", plan.info.session, word, described));
}

// The record's "courier" when it is an object.
Json* courier_of(Json& record) {
    const auto found = record.find("courier");
    // Null when "courier" is missing or not an object, so callers skip setting its keys.
    return found != record.end() && found->is_object() ? &*found : nullptr;
}

bool same_text(const Json& record, std::string_view key, std::string_view value) {
    return util::json_str(record, key) == value;
}

// Whether some queue item of the session still holds a message.
bool session_still_held(const std::vector<Json>& queue, const HeldRecord& record) {
    // Matches the session and space texts and a "held" courier state, so the session's notice
    // stays while any other of its items is still held.
    for (const Json& item : queue)
        if (same_text(item, "session", record.session) && same_text(item, "space", record.space) &&
            util::as_str(util::pointer(item, "/courier/state")) == "held")
            return true;
    return false;
}

// The first queue item with the id.
Json* first_item(std::vector<Json>& queue, std::string_view id) {
    // Items that aren't objects are skipped; only the first item with the id is returned, so a
    // later duplicate stays untouched.
    for (Json& item : queue)
        if (item.is_object() && util::json_str(item, "id") == id) return &item;
    return nullptr;
}

// Whether the item with the id still holds its message.
bool still_held(const std::vector<Json>& queue, std::string_view id) {
    return std::ranges::any_of(queue, [&](const Json& item) {
        return util::json_str(item, "id") == id && is_courier_held(item);
    });
}

// Which held messages their session's transcript shows: a read of up to
// 2 MiB each, so it runs on the blocking pool.
Task<std::vector<bool>> seen_in_transcripts(std::vector<HeldRecord> records) {
    // The lambda owns the moved records; seen gets one flag per record in the same order, which
    // settle_held relies on when it indexes both together.
    auto job = [records = std::move(records)] {
        std::vector<bool> seen;
        for (const HeldRecord& record : records)
            seen.push_back(record.transcript && resume::transcript_contains(*record.transcript, record.marker));
        return seen;
    };
    auto seen = co_await util::run_blocking(std::move(job));
    co_return seen;
}

void settle_one(ResidentState& state, const HeldRecord& record, bool seen) {
    const std::int64_t now = now_ms();
    // The taker is read in its own state call before the changes below; when the item is gone or
    // has no "takenBy" text, kCourierTaker is credited instead.
    const auto taker = state.with_state([&](PersistedState& core) -> std::optional<std::string> {
        const Json* item = first_item(core.queue, record.id);
        return item != nullptr ? util::as_str(util::field(*item, "takenBy")) : std::nullopt;
    });
    state.with_state([&](PersistedState& core) {
        if (Json* item = first_item(core.queue, record.id)) {
            if (Json* courier = courier_of(*item)) util::set_key(*courier, "state", seen ? "delivered" : "released");
            // Unseen: the item goes back untaken with resumeNextAt set to now, so it can be picked
            // up at once, unlike give_back's open-check delay.
            if (!seen) {
                util::set_key(*item, "takenAt", nullptr);
                util::set_key(*item, "takenBy", nullptr);
                util::set_key(*item, "courierTried", now);
                util::set_key(*item, "courierNote", std::string(kNotAccepted));
                util::set_key(*item, "resumeNote", std::string(kNotAccepted));
                util::set_key(*item, "resumeNextAt", now);
            }
        }
        // Only the newest wake-log entry for the id changes; an unseen message keeps its held note
        // but loses its "by".
        if (Json* entry = newest_log_entry(core.wakelog, record.id)) {
            util::set_key(*entry, "outcome", seen ? "delivered" : "queued");
            if (seen) {
                util::set_key(*entry, "note",
                              "Delivered into the open session by Quillmere's courier after its person approved it "
                              "there.");
            } else {
                util::set_key(*entry, "by", nullptr);
            }
            if (Json* courier = courier_of(*entry)) {
                util::set_key(*courier, "outcome", seen ? "delivered" : "not accepted");
                util::set_key(*courier, "settledAt", now);
            }
            util::set_key(*entry, "updatedAt", now);
        }
        // Checked after this item's courier state changed above, so the notice goes only when no
        // other item of the same session and space is still held.
        if (!session_still_held(core.queue, record)) drop_held_notice(core.attention, record.session, record.space);
    });
    if (seen) {
        // Read after the item's courier state became "delivered", in a separate state call.
        const auto deliveries =
            state.read_state([&](const PersistedState& core) { return delivery_of(core.queue, record.id); });
        record_outcome(state, deliveries, taker.value_or(std::string(kCourierTaker)));
        util::log_line(record.space, fmt::format("courier: the held message for session {} ({}) was approved and "
                                                 "delivered",
                                                 record.session, record.id));
    } else {
        util::log_line(record.space, fmt::format("courier: the held message for session {} ({}, {}) wasn't accepted "
                                                 "in time; it waits for the hooks / next wait",
                                                 record.session, record.id, record.sub));
    }
    // Each settled message is saved and announced on its own, before the next one is looked at.
    save_state(state);
    changed(state);
}

}  // namespace

std::int64_t hold_ms(const std::filesystem::path& config_folder) {
    // A negative value, which includes the default of -1 when the variable is unset, means not
    // given; 0 is taken as a zero hold.
    const std::int64_t given = util::env_ms("QUILLMERE_HOLD_MS", -1);
    if (given >= 0) return given;
    const auto expiry = resume::dialog_expiry(config_folder);
    if (!expiry) return 3'600'000;
    // The expiry count is multiplied by 1000 and 30000 ms is added: an expiry of 300 gives 330000
    // ms.
    return util::plus_capped(util::times_capped(expiry->count(), 1000), 30000);
}

void finish_courier(ResidentState& state, const DeliveryPlan& plan, const std::vector<std::string>& ids,
                    const std::string& by, const Json& summary, const CourierOutcome& outcome,
                    const std::string& marker, const std::optional<std::filesystem::path>& transcript) {
    // This text is used only in the delivered note.
    const std::string via =
        fmt::format("one small model call on your Claude plan: haiku, {} mode", util::json_str(summary, "mode"));
    // The ack pairs are read before any path changes the queue, because held sends its acks after
    // updating the items.
    const auto pairs = state.read_state([&](const PersistedState& core) { return ack_pairs(core.queue, ids); });
    // Sent goes to delivered, Held to held, and every other outcome to given_back.
    if (std::holds_alternative<CourierOutcome::Sent>(outcome.value)) {
        delivered(state, plan, ids, by, summary, via, outcome);
    } else if (const auto* kept = std::get_if<CourierOutcome::Held>(&outcome.value)) {
        held(state, plan, ids, by, summary, *kept, marker, transcript, pairs);
    } else {
        given_back(state, plan, ids, by, summary, outcome);
    }
    save_state(state);
    changed(state);
}

void no_courier(ResidentState& state, const DeliveryPlan& plan, const std::vector<std::string>& ids,
                const std::string& reason) {
    // An empty list returns before anything is logged, saved or announced.
    if (ids.empty()) return;
    const std::int64_t now = now_ms();
    const std::string note = fmt::format(
        "No courier for the open session ({}): the wake waits for its wait, the Stop hook or the next prompt.", reason);
    // Only courierTried and courierNote are set on the items; their wake-log entries get a
    // "skipped" courier record.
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

void courier_cut_short(ResidentState& state, const DeliveryPlan& plan, const std::vector<std::string>& ids,
                       std::string_view by) {
    const std::string note =
        "Quillmere's courier into the open session was cut short by a stop of Quillmere, so the wake may not have "
        "reached it. The wake waits for its wait, the Stop hook or the next prompt.";
    Json summary = Json::object();
    summary["outcome"] = "failed";
    summary["reason"] = "cut short by a stop of Quillmere";
    summary["at"] = now_ms();
    Json entry = Json::object();
    entry["outcome"] = "queued";
    entry["by"] = nullptr;
    entry["note"] = note;
    entry["courier"] = std::move(summary);
    // Only items still taken by `by` go back; the others keep their state and their wake-log
    // entries.
    const std::vector<std::string> given = give_back(state, ids, by, note, std::move(entry));
    // Nothing is logged, saved or announced when no item went back.
    if (given.empty()) return;
    util::log_line(plan.space, fmt::format("courier for session {}: cut short by a stop of Quillmere; {} wake(s) back "
                                           "in the queue for its hooks and waits",
                                           plan.info.session, given.size()));
    save_state(state);
    changed(state);
}

Task<void> settle_held(std::shared_ptr<ResidentState> state) {
    const auto records = state->read_state([](const PersistedState& core) { return held_items(core.queue); });
    // With no held items, the transcripts are not read at all.
    if (records.empty()) co_return;
    const auto seen = co_await seen_in_transcripts(records);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const HeldRecord& record = records[i];
        // A seen record settles at once, while an unseen one waits for its deadline; a missing
        // "until" reads as 0, so its deadline has already passed.
        if (!seen[i] && now_ms() < record.until) continue;
        // The transcripts were read off this thread: the message may have been settled otherwise meanwhile.
        const bool held =
            state->read_state([&](const PersistedState& core) { return still_held(core.queue, record.id); });
        if (held) settle_one(*state, record, seen[i]);
    }
}

std::vector<HeldRecord> held_items(const std::vector<Json>& queue) {
    std::vector<HeldRecord> records;
    for (const Json& item : queue) {
        if (!is_courier_held(item)) continue;
        HeldRecord record;
        record.id = util::json_str(item, "id");
        record.space = util::json_str(item, "space");
        record.sub = util::json_str(item, "sub");
        record.session = util::json_str(item, "session");
        record.transcript = util::as_str(util::pointer(item, "/courier/transcript"));
        record.until = util::as_i64(util::pointer(item, "/courier/until")).value_or(0);
        // A missing marker reads as empty text.
        record.marker = util::as_str(util::pointer(item, "/courier/marker")).value_or("");
        records.push_back(std::move(record));
    }
    return records;
}

void drop_held_notice(std::vector<Json>& attention, std::string_view session, std::string_view space) {
    // A missing "what", "session" or "space" compares as empty text.
    std::erase_if(attention, [&](const Json& entry) {
        return same_text(entry, "what", "held") && same_text(entry, "session", session) &&
               same_text(entry, "space", space);
    });
}

bool drops_session_hold(const Json& entry, const DeliveryPlan& plan) {
    const std::string what = util::json_str(entry, "what");
    // Unlike drop_held_notice, this also matches "open_idle" entries, and it takes the session and
    // space from the plan.
    return (what == "held" || what == "open_idle") && same_text(entry, "session", plan.info.session) &&
           same_text(entry, "space", plan.space);
}

void drop_session_holds(std::vector<Json>& attention, const DeliveryPlan& plan) {
    std::erase_if(attention, [&](const Json& entry) { return drops_session_hold(entry, plan); });
}

}  // namespace resident
