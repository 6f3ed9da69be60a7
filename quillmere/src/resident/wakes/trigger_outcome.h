#pragma once
// What becomes of one firing of a trigger: its item tried again later, or
// settled for good in the queue, the wake log, the trigger's record, the
// service's acknowledgement, the attention list and a notice.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "resume/turn_result.h"
#include "trigger/run.h"
#include "util/json.h"

namespace resident {

class ResidentState;
struct PersistedState;

// One firing, as the firing task hands it over.
struct FiredTrigger {
    std::string space;
    std::string trigger_id;
    std::string item_id;
    std::string name;
    std::optional<trigger::TriggerRun> run;  // none: no record of where it runs
    std::optional<std::string> session;      // none: `claude` was never run
    std::int64_t attempt = 1;
    std::int64_t fired_at = 0;  // ms, just after the item was handed
};

// Records the session's result: a retryable failure before the third try
// puts the item back untaken with a note; anything else settles it as
// "finished", "approval" or "failed". Saves and announces.
void finish_trigger(ResidentState& state, const FiredTrigger& fired, const resume::TurnResult& result);

// The delivery's name for the trigger, else the record's, else "a trigger".
std::string trigger_name(const util::Json& delivery, const util::Json& record);

// The firings the resident was running when it stopped: items still taken
// by the trigger's taker whose wake-log entry says "handed" or "firing".
// The session is known only from a "firing" entry.
std::vector<FiredTrigger> interrupted_fires(const PersistedState& core);

}  // namespace resident
