/*
 * Records how a trigger firing ended. finish_trigger requeues the item when may_retry allows it
 * for the result and attempt; otherwise it settles the firing. settled maps Done, Denied and
 * Failed to the outcome word and note the person sees. settle builds the trigger record, log entry
 * and lastFire summary and writes them in one with_state. It then sends the ack and logs, raises
 * attention for denied approvals and failures, posts a notice, and finally saves and announces.
 * interrupted_fires rebuilds FiredTrigger values for items the trigger taker still holds as
 * "handed" or "firing", which is how a firing left unfinished when the resident stopped can still
 * be settled.
 */
#include "resident/wakes/trigger_outcome.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "resident/state/attention.h"
#include "resident/state/messages.h"
#include "resident/state/state.h"
#include "resident/state/trigger_run.h"
#include "resident/wakes/handover.h"
#include "resident/wakes/outcomes.h"
#include "resident/wakes/resume_outcome.h"
#include "resume/harness.h"
#include "trigger/firing.h"
#include "util/env.h"
#include "util/log.h"
#include "util/overloaded.h"
#include "util/records.h"

using resume::TurnResult;
using util::Json;

namespace resident {

namespace {

std::int64_t now_ms() { return static_cast<std::int64_t>(util::now_ms()); }

// This text is sent as the ack's reason for an "approval" outcome, where there is no failure
// message to send.
constexpr std::string_view kDeniedReason = "an approval nobody could give was denied";

// The settled outcome as the records and the person see it.
struct Settled {
    std::string word;  // "finished", "approval" or "failed"
    std::string note;
    std::vector<std::string> denied;
    Json summary;                       // the result text; null for a failure
    std::optional<std::string> reason;  // the failure's message
};

// Whether the session is one the person can open: it ran (or had started).
bool session_known(const FiredTrigger& fired, const TurnResult& result) {
    // A session counts as openable only when an id is known and either the run did not fail or it
    // failed after starting. So a not-started failure hides even a generated id.
    const TurnResult::Failed* failed = result.failed();
    return fired.session.has_value() && (failed == nullptr || failed->started);
}

std::string open_command(const FiredTrigger& fired) {
    // Without a run or a session, the command is empty, which settled turns into no "Open it"
    // text.
    if (!fired.run || !fired.session) return {};
    resume::ResumeView view;
    view.session = *fired.session;
    view.folder = fired.run->folder;
    view.config_dir = fired.run->config_dir;
    return resume::claude_code().resume_hint(view);
}

// Each TurnResult alternative becomes a Settled value. For example, a Denied result with two
// denials gives "approval", a note saying "2 action(s)", both denials, and the result text as the
// summary.
Settled settled(const FiredTrigger& fired, const TurnResult& result, const std::string& folder,
                const std::string& mode, const std::string& open) {
    return std::visit(
        util::Overloaded{
            [&](const TurnResult::Done& done) {
                return Settled{"finished",
                               fmt::format("Trigger “{}” started a new session in {} ({} mode): it ran to its end. "
                                           "Open it: {}",
                                           fired.name, folder, mode, open),
                               {}, done.text, std::nullopt};
            },
            [&](const TurnResult::Denied& denied) {
                return Settled{"approval",
                               fmt::format("Trigger “{}” started a new session in {} ({} mode), but {} action(s) "
                                           "needed an approval nobody could give, and were denied ({}). Open it to "
                                           "finish the work: {}",
                                           fired.name, folder, mode, denied.denials.size(),
                                           runs_once(denied.denials), open),
                               denied.denials, denied.text, std::nullopt};
            },
            [&](const TurnResult::Failed& failed) {
                // A firing cut short before its session id was saved has nothing to open.
                const std::string open_it = open.empty() ? std::string() : fmt::format(" Open it: {}", open);
                // Only a failure that had started says it is not tried again and can offer the
                // open command. A not-started note offers nothing to open.
                std::string note =
                    failed.started
                        ? fmt::format("Trigger “{}”'s session in {} failed: {}. Not tried again (it had started).{}",
                                      fired.name, folder, failed.message, open_it)
                        : fmt::format("Trigger “{}” didn't start a session: {}.", fired.name, failed.message);
                // A failure has no summary; its message is both the reason and the text of the
                // note.
                return Settled{"failed", std::move(note), {}, nullptr, failed.message};
            },
        },
        result.value);
}

// The item is requeued with next_try_at(now, attempt) as its next time. The same note goes into
// the queue item and into a "queued" log entry with no taker, and the firing is not settled.
void retry(ResidentState& state, const FiredTrigger& fired, const TurnResult::Failed& failed, std::int64_t now) {
    const std::int64_t next = next_try_at(now, fired.attempt);
    const std::string note = fmt::format("The trigger's session didn't start: {}. Tried {} of {}; again at {}.",
                                         failed.message, fired.attempt, kMaxTries, util::format_time(next));
    const Json item = requeued_item(fired.attempt, next, note);
    Json entry = Json::object();
    entry["outcome"] = "queued";
    entry["by"] = nullptr;
    entry["note"] = note;
    entry["updatedAt"] = now_ms();
    const std::vector<std::string> ids{fired.item_id};
    // The queue item and the log entry change in one with_state, so no reader can see one updated
    // without the other.
    state.with_state([&](PersistedState& core) {
        update_queue_items(core.queue, ids, item);
        update_log_entries(core.wakelog, ids, entry);
    });
    util::log_line(fired.space, fmt::format("trigger {}: {}", fired.trigger_id, note));
    save_state(state);
    changed(state);
}

// This is the shared base of the attention item and the notice; configDir is null when there is no
// run or no configuration folder.
Json base_object(ResidentState& state, const FiredTrigger& fired, const Json& session, const std::string& folder,
                 const std::string& mode, const Json& open) {
    Json base = Json::object();
    base["space"] = fired.space;
    base["name"] = grant_name(state, fired.space);
    base["sub"] = fired.trigger_id;
    base["trigger"] = fired.name;
    base["session"] = session;
    base["folder"] = folder;
    base["configDir"] = fired.run ? util::text_or_null(fired.run->config_dir) : Json();
    base["open"] = open;
    base["delivery"] = fired.item_id;
    base["mode"] = mode;
    return base;
}

void settle(ResidentState& state, const FiredTrigger& fired, const TurnResult& result, std::int64_t now) {
    const std::string folder = fired.run ? fired.run->folder : std::string();
    const std::string mode = fired.run ? fired.run->mode : std::string();
    const std::string open = open_command(fired);
    const bool known = session_known(fired, result);
    // Session and open are null unless the session is known. The unfiltered open command still
    // goes to settled, which uses it only for finished, denied or started runs.
    const Json session = known ? Json(*fired.session) : Json();
    const Json open_or_null = known ? Json(open) : Json();
    const Settled outcome = settled(fired, result, folder, mode, open);

    Json record = Json::object();
    record["id"] = fired.trigger_id;
    record["name"] = fired.name;
    record["session"] = session;
    record["folder"] = folder;
    record["mode"] = mode;
    record["model"] = fired.run ? util::text_or_null(fired.run->model) : Json();
    record["outcome"] = outcome.word;
    record["denied"] = outcome.denied;
    record["summary"] = outcome.summary;
    record["reason"] = util::text_or_null(outcome.reason);
    record["open"] = open_or_null;
    record["attempt"] = fired.attempt;
    record["at"] = now;
    // "ms" is the time from the firing's start to settling. For example, a firing at 1000 that
    // settles at 4500 gives 3500.
    record["ms"] = now - fired.fired_at;
    Json entry = Json::object();
    entry["outcome"] = outcome.word;
    entry["by"] = std::string(trigger::kTaker);
    entry["note"] = outcome.note;
    entry["session"] = session;
    entry["folder"] = folder;
    entry["trigger"] = std::move(record);
    entry["updatedAt"] = now_ms();
    Json last_fire = Json::object();
    last_fire["at"] = now;
    last_fire["delivery"] = fired.item_id;
    last_fire["outcome"] = outcome.word;
    last_fire["session"] = session;
    last_fire["reason"] = util::text_or_null(outcome.reason);
    state.with_state([&](PersistedState& core) {
        update_log_entries(core.wakelog, {fired.item_id}, entry);
        const auto trigger = core.subs.find(fired.trigger_id);
        // lastFire is written only while the trigger's record is still an object; for a trigger
        // removed meanwhile, only the log entry keeps the outcome.
        if (trigger != core.subs.end() && trigger->is_object()) util::set_key(*trigger, "lastFire", std::move(last_fire));
    });

    // The ack's reason is kDeniedReason for "approval", none for "finished", and the failure
    // message for "failed".
    const std::optional<std::string> reason =
        outcome.word == "approval" ? std::optional<std::string>(kDeniedReason) : outcome.reason;
    send_acks(state, fired.space, {AckItem{fired.item_id, fired.trigger_id}}, outcome.word, trigger::kTaker, reason,
              known ? fired.session : std::nullopt);
    util::log_line(fired.space, fmt::format("trigger {}: {}", fired.trigger_id, outcome.note));

    const Json base = base_object(state, fired, session, folder, mode, open_or_null);
    // Only approvals and failures raise attention; a finished firing gets just the notice.
    if (outcome.word == "approval") {
        Json raised = base;
        raised["what"] = "trigger_approval";
        raised["denied"] = outcome.denied;
        raised["message"] = fmt::format(
            "Trigger “{}”'s new session in {} needed approval for {} — denied, nobody was there. Open it to finish "
            "the work.",
            fired.name, folder, fmt::join(outcome.denied, ", "));
        add_attention(state, std::move(raised));
    } else if (outcome.word == "failed") {
        Json raised = base;
        raised["what"] = "trigger_failed";
        raised["message"] = outcome.note;
        add_attention(state, std::move(raised));
    }
    Json told = base;
    told["kind"] = "trigger";
    told["what"] = outcome.word;
    told["message"] = outcome.note;
    notice(state, std::move(told));
    save_state(state);
    changed(state);
}

// The firing the item's entry records, when the resident was running it.
std::optional<FiredTrigger> interrupted_fire(const PersistedState& core, const Json& item) {
    // An item counts as interrupted only when it is taken by the trigger taker and its newest log
    // entry is by that taker with "handed" or "firing". So a requeued item, whose entry is
    // "queued" with no taker, is left out.
    if (!is_taken_by(item, trigger::kTaker)) return std::nullopt;
    const std::string id = util::json_str(item, "id");
    const Json* entry = newest_log_entry(core.wakelog, id);
    if (entry == nullptr || util::json_str(*entry, "by") != trigger::kTaker) return std::nullopt;
    const std::string outcome = util::json_str(*entry, "outcome");
    if (outcome != "handed" && outcome != "firing") return std::nullopt;
    // Only a "firing" entry holds a mark. A "handed" item never reached mark_firing, so it has no
    // session, and its start time falls back to "takenAt".
    const Json* mark = outcome == "firing" ? util::field(*entry, "trigger") : nullptr;
    FiredTrigger fired;
    fired.space = util::json_str(item, "space");
    fired.trigger_id = util::json_str(item, "sub");
    fired.item_id = id;
    const Json record = util::field_or_null(core.subs, fired.trigger_id);
    fired.name = trigger_name(util::field_or_null(item, "d"), record);
    fired.run = read_run(record);
    fired.session = mark != nullptr ? util::as_str(util::field(*mark, "session")) : std::nullopt;
    // The attempt uses the same count + 1 rule as read_before, so a restart settles the attempt
    // that was running.
    fired.attempt = util::as_i64(util::field(item, "resumeAttempts")).value_or(0) + 1;
    // The start time falls back to 0 when neither the mark's "at" nor "takenAt" holds a whole
    // number.
    fired.fired_at = util::as_i64(mark != nullptr ? util::field(*mark, "at") : util::field(item, "takenAt")).value_or(0);
    return fired;
}

}  // namespace

std::string trigger_name(const Json& delivery, const Json& record) {
    if (auto name = util::as_str(util::pointer(delivery, "/fields/trigger/name"))) return *name;
    if (auto name = util::as_str(util::field(record, "name"))) return *name;
    return "a trigger";
}

std::vector<FiredTrigger> interrupted_fires(const PersistedState& core) {
    std::vector<FiredTrigger> found;
    for (const Json& item : core.queue) {
        if (auto fired = interrupted_fire(core, item)) found.push_back(std::move(*fired));
    }
    return found;
}

void finish_trigger(ResidentState& state, const FiredTrigger& fired, const TurnResult& result) {
    // The time is taken once, so the settled record's "at" and "ms" agree with each other, as does
    // the retry's next time.
    const std::int64_t now = now_ms();
    if (may_retry(result, fired.attempt)) {
        retry(state, fired, *result.failed(), now);
        return;
    }
    settle(state, fired, result, now);
}

}  // namespace resident
