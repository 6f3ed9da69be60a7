/*
 * Decides what a finished resume turn leaves behind. finish_resume either puts the items back
 * untaken with a later try time (retry), or settles them for good: settle writes the wake-log
 * entries, sends failure acknowledgements or records the deliveries' outcome, raises an attention
 * entry unless the session resumed, then saves and announces. At start-up, interrupted_turns finds
 * queue items whose newest wake-log entry still says "handed" to a taker and groups them by
 * session. Groups taken by a courier go back through courier_cut_short; resume turns and fired
 * triggers are settled as failures that may have started, each after waiting a bounded time for
 * its space's connection. State is read and changed through the state's `read_state` and
 * `with_state` calls, and the file is saved only after the in-memory change.
 */
#include "resident/wakes/resume_outcome.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "resident/state/attention.h"
#include "resident/state/messages.h"
#include "resident/state/state.h"
#include "resident/wakes/courier_outcome.h"
#include "resident/wakes/handover.h"
#include "resident/wakes/outcomes.h"
#include "resident/wakes/tick.h"
#include "resident/wakes/trigger_outcome.h"
#include "resume/harness.h"
#include "util/env.h"
#include "util/log.h"
#include "util/overloaded.h"
#include "util/records.h"
#include "util/saturating.h"
#include "util/tasks.h"

using resume::TurnFailure;
using resume::TurnResult;
using util::Json;

namespace resident {

namespace {

// util::now_ms's result cast to the signed milliseconds the JSON fields and time arithmetic here
// use.
std::int64_t now_ms() { return static_cast<std::int64_t>(util::now_ms()); }

// The final outcome of a turn, as the wake log, the note and the person see it.
struct FinalOutcome {
    std::string word;     // "resumed", "approval" or "failed"
    std::string outcome;  // the "resume" object's: "finished", "approval" or "failed"
    std::string note;
    // The denied actions of an approval outcome; empty for the other two.
    std::vector<std::string> denied;
    Json summary;  // the result text, null for a failure
    Json reason;   // the failure's message, null otherwise
};

// Picks the note by the result's variant. Within a failure, retryable is checked first, so a
// retryable failure that reaches here means the tries ran out.
FinalOutcome final_outcome(const TurnResult& result, const SessionMode& mode, std::int64_t attempt,
                           const std::string& open) {
    return std::visit(
        util::Overloaded{
            [&](const TurnResult::Done& done) {
                return FinalOutcome{"resumed", "finished",
                                    fmt::format("Resumed the closed session in {} mode (claude -p --resume, mode from "
                                                "{}): the turn finished.",
                                                mode.mode, mode.source),
                                    {}, done.text, nullptr};
            },
            [&](const TurnResult::Denied& denied) {
                return FinalOutcome{
                    "approval", "approval",
                    fmt::format("Resumed the closed session in {} mode, but {} action(s) needed an approval nobody "
                                "could give, and were denied ({}). Open the session to finish it: {}",
                                mode.mode, denied.denials.size(), runs_once(denied.denials), open),
                    denied.denials, denied.text, nullptr};
            },
            [&](const TurnResult::Failed& failed) {
                std::string note;
                // From finish_resume a retryable failure only gets here when attempt has reached
                // kMaxTries, e.g. the third try, so the note reports giving up after `attempt`
                // tries.
                if (retryable(failed)) {
                    note = fmt::format("Not resumed: {}. Tried {} times; given up — the wake stays in this log only.",
                                       failed.message, attempt);
                } else if (failed.kind == TurnFailure::TimedOut || failed.started) {
                    note = fmt::format("The resumed turn failed: {}. Not tried again (the turn had started; a new try "
                                       "would repeat it). Open the session: {}",
                                       failed.message, open);
                } else {
                    // Any remaining kind that never started and is not retryable.
                    note = fmt::format("Not resumed: {}. Given up — the wake stays in this log only.", failed.message);
                }
                // The message also goes in `reason`, which settle passes as the acknowledgement
                // text of a failure.
                return FinalOutcome{"failed", "failed", std::move(note), {}, nullptr, failed.message};
            },
        },
        result.value);
}

// Computes when the next try is due, builds the requeue patch for the queue items and a "queued"
// wake-log entry carrying a record of this failed try, applies both to every id, logs, then saves
// and announces. Example: attempt 1 with the default wait gives next = now + 120000.
void retry(ResidentState& state, const DeliveryPlan& plan, const std::vector<std::string>& ids,
           const SessionMode& mode, const TurnResult::Failed& failed, std::int64_t attempt, std::int64_t now) {
    const std::int64_t next = next_try_at(now, attempt);
    const std::string at = util::format_time(next);
    const Json item = requeued_item(
        attempt, next,
        fmt::format("Resuming the closed session failed: {}. Tried {} of {}; again at {}.", failed.message, attempt,
                    kMaxTries, at));
    Json tried = Json::object();
    tried["outcome"] = "failed";
    tried["reason"] = failed.message;
    tried["mode"] = mode.mode;
    tried["modeSource"] = mode.source;
    tried["attempt"] = attempt;
    tried["at"] = now;
    tried["retryAt"] = next;
    Json entry = Json::object();
    entry["outcome"] = "queued";
    // Null because the item is untaken again until the next try.
    entry["by"] = nullptr;
    entry["resume"] = std::move(tried);
    entry["updatedAt"] = now_ms();
    // The queue patch and the log entry are applied in one state update, so the two never disagree
    // in memory.
    state.with_state([&](PersistedState& core) {
        update_queue_items(core.queue, ids, item);
        update_log_entries(core.wakelog, ids, entry);
    });
    util::log_line(plan.space, fmt::format("resume of session {} failed ({}): try {} of {}, again at {}",
                                           plan.info.session, failed.message, attempt, kMaxTries, at));
    // Saving follows the in-memory update; changed then announces it.
    save_state(state);
    changed(state);
}

// The common session fields from add_session_fields plus the mode; settle adds the keys that
// depend on the outcome.
Json attention_entry(ResidentState& state, const DeliveryPlan& plan, const std::vector<std::string>& ids,
                     const SessionMode& mode, const std::string& open) {
    Json entry = Json::object();
    add_session_fields(state, plan, ids, open, entry);
    entry["mode"] = mode.mode;
    return entry;
}

// The final outcome of the items `by` took; a failure acknowledges `acks`.
void settle(ResidentState& state, const DeliveryPlan& plan, const std::vector<std::string>& ids,
            const std::vector<AckItem>& acks, const SessionMode& mode, const TurnResult& result,
            std::int64_t attempt, std::int64_t now, const resume::Harness& harness, const std::string& by) {
    // The harness's hint for opening the session; it appears in the notes, the wake-log record and
    // the attention entry.
    const std::string open = harness.resume_hint(plan.info);
    const FinalOutcome outcome = final_outcome(result, mode, attempt, open);

    Json resumed = Json::object();
    resumed["outcome"] = outcome.outcome;
    resumed["mode"] = mode.mode;
    resumed["modeSource"] = mode.source;
    resumed["attempt"] = attempt;
    resumed["at"] = now;
    resumed["denied"] = outcome.denied;
    resumed["summary"] = outcome.summary;
    resumed["reason"] = outcome.reason;
    resumed["open"] = open;
    Json entry = Json::object();
    entry["outcome"] = outcome.word;
    entry["by"] = by;
    entry["note"] = outcome.note;
    entry["resume"] = std::move(resumed);
    entry["updatedAt"] = now_ms();
    state.with_state([&](PersistedState& core) {
        update_log_entries(core.wakelog, ids, entry);
        // A clean resume drops this session's open idle notices from the attention list, since the
        // session has now run.
        if (outcome.word == "resumed") drop_open_idle_notices(core.attention, plan.info.session);
    });

    // A failure acknowledges the taken deliveries to the service with the failure message.
    // `reason` holds a string only for a failure, which is this branch. Otherwise the deliveries
    // of `ids` are read from the queue and passed to record_outcome.
    if (outcome.word == "failed") {
        send_acks(state, plan.space, acks, "failed", by, outcome.reason.get<std::string>(), std::nullopt);
    } else {
        const auto deliveries =
            state.read_state([&](const PersistedState& core) { return deliveries_of(core.queue, ids); });
        record_outcome(state, deliveries, by);
    }
    util::log_line(plan.space, fmt::format("resumed session {}: {}", plan.info.session, outcome.note));

    // Approvals and failures are raised for the person; a completed resume is not.
    if (outcome.word != "resumed") {
        Json raised = attention_entry(state, plan, ids, mode, open);
        if (outcome.word == "failed") {
            raised["what"] = "resume_failed";
            raised["message"] = outcome.note;
        } else {
            raised["what"] = "approval";
            raised["denied"] = outcome.denied;
            // The message names the session's folder and joins the denied actions with commas.
            raised["message"] = fmt::format(
                "The resumed session in {} needed approval for {} — denied, nobody was there. Open it to finish the "
                "work.",
                plan.info.folder, fmt::join(outcome.denied, ", "));
        }
        add_attention(state, std::move(raised));
    }
    save_state(state);
    changed(state);
}

// The failure message settle_interrupted gives to every turn or trigger the stop cut short.
constexpr std::string_view kStoppedDuringTurn = "the Quillmere process stopped during the turn";
// How long a settling at start-up waits for the space's connection before it
// acknowledges into the void.
constexpr std::int64_t kConnectionWaitMs = 60000;

// Whether the item was taken by `by` and nothing has been recorded of it
// since: its wake-log entry still says handed to that taker.
bool interrupted_by(const PersistedState& core, const Json& item, std::string_view by) {
    // True only when the item was taken by `by` and its newest wake-log entry is still "handed" by
    // that same taker. With no log entry, the item does not count as interrupted.
    if (!is_taken_by(item, by)) return false;
    const Json* entry = newest_log_entry(core.wakelog, util::json_str(item, "id"));
    return entry != nullptr && util::json_str(*entry, "outcome") == "handed" && util::json_str(*entry, "by") == by;
}

// The session as its subscription knows it; without one, what the item and
// its wake-log entry say.
ResumeView session_of(const PersistedState& core, const Json& item, std::string_view agent) {
    // The subscription's resume block is preferred. If the subscription is gone or has no resume
    // object, a bare view is built from the harness name, the item's session and the folder in the
    // item's newest wake-log entry.
    if (const Json* record = util::field(core.subs, util::json_str(item, "sub"))) {
        if (auto view = read_resume(*record)) return *view;
    }
    ResumeView view;
    view.agent = std::string(agent);
    view.session = util::json_str(item, "session");
    if (const Json* entry = newest_log_entry(core.wakelog, util::json_str(item, "id")))
        view.folder = util::json_str(*entry, "folder");
    return view;
}

// The items the taker `by` had taken, grouped by session.
std::vector<Interrupted> interrupted_turns(const PersistedState& core, const resume::Harness& harness,
                                          const std::string& by) {
    // Groups are looked up linearly by session key, so they keep first-seen queue order. Each
    // group's space, sub, session and mode come from its first item.
    std::vector<Interrupted> found;
    for (const Json& item : core.queue) {
        if (!interrupted_by(core, item, by)) continue;
        const std::string key = session_key(item);
        auto group = std::ranges::find_if(found, [&](const Interrupted& i) { return i.plan.session_key == key; });
        if (group == found.end()) {
            Interrupted added;
            added.by = by;
            added.plan.session_key = key;
            added.plan.space = util::json_str(item, "space");
            added.plan.sub = util::json_str(item, "sub");
            added.plan.info = session_of(core, item, harness.name());
            // A missing mode or source becomes "default" or "unknown".
            added.mode = SessionMode{added.plan.info.mode.value_or("default"),
                                     added.plan.info.mode_source.value_or("unknown")};
            group = found.insert(found.end(), std::move(added));
        }
        group->plan.ids.push_back(util::json_str(item, "id"));
    }
    for (Interrupted& group : found) {
        // The next attempt is the highest resumeAttempts among the group's items plus one; with
        // none recorded it is 1. Example: items at attempts 1 and 2 give attempt 3.
        group.attempt = max_resume_attempts(core.queue, group.plan.ids).value_or(0) + 1;
        group.acks = ack_pairs(core.queue, group.plan.ids);
    }
    return found;
}

// Reads the link under the links lock. A space with no link counts as not connected.
bool is_connected(ResidentState& state, const std::string& space) {
    return state.links.with([&](Links& links) {
        const auto link = links.find(space);
        return link != links.end() && link->second.connected;
    });
}

// Returns once the space is connected, or at the deadline.
Task<void> connected_or_late(std::shared_ptr<ResidentState> state, std::string space,
                             std::chrono::steady_clock::time_point deadline) {
    using namespace boost::asio::experimental::awaitable_operators;
    for (;;) {
        // Arming before the check means a change that lands between the check and the wait still
        // wakes the loop. The loop then waits for a change or the time left, and checks again.
        auto waiter = state->change_notifier.arm();
        if (is_connected(*state, space)) co_return;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) co_return;
        co_await (waiter.wait() || util::sleep_ms(left));
    }
}

}  // namespace

// Finds the items a courier had taken with no outcome since and hands each session's group to
// courier_cut_short.
void give_back_cut_short_couriers(ResidentState& state) {
    const resume::Harness& harness = resume::claude_code();
    const std::string by = courier_taker(harness);
    const auto interrupted =
        state.read_state([&](const PersistedState& core) { return interrupted_turns(core, harness, by); });
    for (const Interrupted& group : interrupted) courier_cut_short(state, group.plan, group.plan.ids, by);
}

// Reads the interrupted resume turns and the interrupted trigger fires in one state read, keyed by
// the resume taker text.
InterruptedWork read_interrupted(ResidentState& state) {
    const resume::Harness& harness = resume::claude_code();
    const std::string by = resume_taker(harness);
    return state.read_state([&](const PersistedState& core) {
        return InterruptedWork{interrupted_turns(core, harness, by), interrupted_fires(core)};
    });
}

Task<void> settle_interrupted(std::shared_ptr<ResidentState> state, InterruptedWork work) {
    const resume::Harness& harness = resume::claude_code();
    // One deadline, 60 s from the call, is shared by all groups, so later spaces wait only for the
    // time that is left.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectionWaitMs);
    // A turn or a trigger's session that may have started is never tried again.
    const TurnResult stopped{TurnResult::Failed{std::string(kStoppedDuringTurn), true, TurnFailure::Other}};
    for (const Interrupted& group : work.turns) {
        co_await connected_or_late(state, group.plan.space, deadline);
        settle(*state, group.plan, group.plan.ids, group.acks, group.mode, stopped, group.attempt, now_ms(), harness,
               group.by);
    }
    for (const FiredTrigger& fired : work.fires) {
        co_await connected_or_late(state, fired.space, deadline);
        finish_trigger(*state, fired, stopped);
    }
}

// The harness name prefixed with the kind of taker; these texts are compared with the items'
// takenBy and the wake log's "by".
std::string resume_taker(const resume::Harness& harness) { return fmt::format("resume {}", harness.name()); }

std::string courier_taker(const resume::Harness& harness) { return fmt::format("courier {}", harness.name()); }

// NotFound and SignedOut are always retryable. Other is retryable only if the turn had not
// started. TimedOut and every other kind never are.
bool retryable(const TurnResult::Failed& failed) {
    switch (failed.kind) {
    case TurnFailure::NotFound:
    case TurnFailure::SignedOut:
        return true;
    case TurnFailure::Other:
        return !failed.started;
    default:
        return false;
    }
}

Json requeued_item(std::int64_t attempt, std::int64_t next, const std::string& note) {
    Json item = Json::object();
    item["takenAt"] = nullptr;
    item["takenBy"] = nullptr;
    item["resumeAttempts"] = attempt;
    item["resumeNextAt"] = next;
    item["resumeNote"] = note;
    return item;
}

bool may_retry(const TurnResult& result, std::int64_t attempt) {
    const TurnResult::Failed* failed = result.failed();
    // With kMaxTries at 3, tries 1 and 2 may be followed by another; a failure on try 3 is
    // settled.
    return failed != nullptr && attempt < kMaxTries && retryable(*failed);
}

std::int64_t next_try_at(std::int64_t now, std::int64_t attempt) {
    // The base wait is multiplied by 8 for each try after the first, with a capped multiply and a
    // capped add. Example with the default: attempt 1 gives 120000 ms, attempt 2 gives 960000 ms.
    std::int64_t wait = util::env_ms("QUILLMERE_RESUME_RETRY_MS", 120000);
    for (std::int64_t i = 1; i < attempt; ++i) wait = util::times_capped(wait, 8);
    return util::plus_capped(now, wait);
}

void finish_resume(ResidentState& state, const DeliveryPlan& plan, const std::vector<std::string>& ids,
                   const SessionMode& mode, const TurnResult& result, std::int64_t attempt) {
    const resume::Harness& harness = resume::claude_code();
    // A plan whose agent is not this harness is left untouched, with nothing recorded.
    if (plan.info.agent != harness.name()) return;
    const std::int64_t now = now_ms();
    if (may_retry(result, attempt)) {
        retry(state, plan, ids, mode, *result.failed(), attempt, now);
        return;
    }
    // The acknowledgement pairs are read only when settling; a retry acknowledges nothing.
    const auto acks = state.read_state([&](const PersistedState& core) { return ack_pairs(core.queue, ids); });
    settle(state, plan, ids, acks, mode, result, attempt, now, harness, resume_taker(harness));
}

}  // namespace resident
