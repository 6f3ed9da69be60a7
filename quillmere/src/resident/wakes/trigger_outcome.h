#pragma once
// What becomes of one firing of a trigger: its item tried again later, or
// settled for good in the queue, the wake log, the trigger's record, the
// service's acknowledgement, the attention list and a notice.

#include <cstdint>
#include <optional>
#include <string>

#include "resume/turn_result.h"
#include "trigger/run.h"

namespace resident {

class ResidentState;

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

}  // namespace resident
