#pragma once
// Whether a wake of a subscription may reach its session without the person:
// by resuming the closed session, or by a courier into the open one. When
// not, the reason in words for the person.

#include "resident/wakes/sessions.h"
#include "util/json.h"
#include "util/result.h"

namespace resident {

// The session's view when its closed session may be resumed, else why not.
util::Result<ResumeView> resume_eligible(const util::Json& record);
// The session's view when its open session may get a courier, else why not.
util::Result<ResumeView> courier_eligible(const util::Json& record);

}  // namespace resident
