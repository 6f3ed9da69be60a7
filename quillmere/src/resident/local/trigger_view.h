#pragma once
// The view of a trigger's local record that the resident adds to every
// trigger it reports.

#include <string_view>

#include "util/json.h"

namespace resident {

class ResidentState;

// {"here", "run" (without "path"), "allowed", "via", "madeBy", "bySession",
// "lastFire", "ended", "firing", "folderMissing"}, or null when no record of
// kind "trigger" has the id. Takes the state mutex itself.
util::Json trigger_record(ResidentState& state, std::string_view trigger_id);

}  // namespace resident
