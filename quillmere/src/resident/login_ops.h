#pragma once
// Op "login": the menu bar application's sign-in, run inside the resident.

#include <memory>
#include <string>

#include "resident/signals.h"
#include "util/json.h"

namespace resident {

class ResidentState;

// The op's reply object; `team` is the request's "team" text.
Task<util::Json> op_login(std::shared_ptr<ResidentState> state, std::string team, util::Json request);

}  // namespace resident
