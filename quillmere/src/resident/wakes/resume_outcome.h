#pragma once
// What becomes of a resume turn: its items tried again later, or settled
// for good in the queue, the wake log, the service's acknowledgements, the
// attention list and the log.

#include <cstdint>
#include <string>
#include <vector>

#include "resident/state/messages.h"
#include "resident/wakes/plan.h"
#include "resident/wakes/sessions.h"
#include "resident/wakes/trigger_outcome.h"
#include "resume/harness.h"
#include "resume/turn_result.h"

namespace resident {

class ResidentState;

// The taker texts of a resume and a courier: "resume claude-code", "courier claude-code".
std::string resume_taker(const resume::Harness& harness);
std::string courier_taker(const resume::Harness& harness);

// At most this many tries of one turn.
inline constexpr std::int64_t kMaxTries = 3;

// Whether a failure's kind may be tried again: a turn that did not run
// (claude missing, a failed start or task before the init line) or one that
// found Claude Code signed out.
bool retryable(const resume::TurnResult::Failed& failed);
// Whether a failed turn is tried again after try `attempt`: a retryable
// failure before the last try.
bool may_retry(const resume::TurnResult& result, std::int64_t attempt);
// When the try after `attempt` is due: now + QUILLMERE_RESUME_RETRY_MS
// (120000 by default) × 8^(attempt − 1).
std::int64_t next_try_at(std::int64_t now, std::int64_t attempt);

// The keys that put a handed item back in the queue after a failed try
// `attempt`: untaken, with the try, when the next is due and the note.
util::Json requeued_item(std::int64_t attempt, std::int64_t next, const std::string& note);

// Records the result of try `attempt` of a resume of the plan's session for
// the handed items `ids`, run in `mode`: a retry puts them back untaken with
// a note; a final outcome ("resumed", "approval", "failed") is written to
// their wake-log entries, acknowledged and, unless resumed, raised for the
// person. Saves and announces.
void finish_resume(ResidentState& state, const DeliveryPlan& plan, const std::vector<std::string>& ids,
                   const SessionMode& mode, const resume::TurnResult& result, std::int64_t attempt);

// At start-up, before anything else can save: the items a courier had taken
// when the resident stopped, with no outcome since, go back to the queue
// (courier_cut_short).
void give_back_cut_short_couriers(ResidentState& state);

// A session's items that one taker held when the resident stopped, with the
// deliveries their failure acknowledges.
struct Interrupted {
    std::string by;
    DeliveryPlan plan;
    SessionMode mode;
    std::int64_t attempt = 1;
    std::vector<AckItem> acks;
};

// What the resident was running when it stopped: resume turns and trigger
// sessions whose items are taken with no outcome since.
struct InterruptedWork {
    std::vector<Interrupted> turns;
    std::vector<FiredTrigger> fires;
};

// Read at start-up, before anything else can save: a save prunes items taken
// a day ago or more, and settling needs what they held.
InterruptedWork read_interrupted(ResidentState& state);

// Settles what a stop interrupted as a turn that failed after it may have
// started; waits (within a limit) for each space's connection, so that the
// acknowledgements reach the service.
Task<void> settle_interrupted(std::shared_ptr<ResidentState> state, InterruptedWork work);

}  // namespace resident
