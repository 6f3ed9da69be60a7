#pragma once
// The dispatch plan: which sessions' queued wakes are due for a delivery by
// the resident itself (a courier into the open session, or a resume of the
// closed one), with the items each way may carry.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "resident/state/link.h"
#include "resident/wakes/sessions.h"

namespace resident {

class ResidentState;

// One session due for delivery, owned by the delivery task it is handed to.
struct DeliveryPlan {
    std::string session_key;               // "{space}:{session}"
    std::string space;                     // of the session's items
    std::string sub;                       // of the first chosen item
    std::vector<std::string> ids;          // every chosen item, in queue order
    std::vector<std::string> resume_ids;   // those whose subscription may be resumed
    std::vector<std::string> courier_ids;  // those that may go in by courier
    ResumeView info;                       // the session, from the first chosen item's subscription
    std::int64_t oldest = 0;               // the earliest "at" of the chosen items (ms)
};

// The sessions due now; none while wakes are paused on this computer, and
// none that is in delivery, paused by the service, waited on by a local
// connection or told to wait ("resumeNextAt"). Holds the state mutex
// throughout and reads the timing settings at every call.
std::vector<DeliveryPlan> plan_wakes(ResidentState& state);
// The same at the given wall-clock time (ms).
std::vector<DeliveryPlan> plan_wakes_at(ResidentState& state, std::int64_t now);

// The spaces whose service connection reports a pause of every wake.
std::set<std::string> service_paused_spaces(const Links& links);

}  // namespace resident
