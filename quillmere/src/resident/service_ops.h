#pragma once
// The ops about signing in and the service's API: "logout", "adopt",
// "check_spaces" and "api".

#include <memory>
#include <string>

#include "resident/signals.h"
#include "util/json.h"

namespace resident {

class ResidentState;

// Each gives the op's reply object; `team` is the request's "team" text.
Task<util::Json> op_logout(std::shared_ptr<ResidentState> state, std::string team, util::Json request);
Task<util::Json> op_adopt(std::shared_ptr<ResidentState> state, std::string team, util::Json request);
Task<util::Json> op_check_spaces(std::shared_ptr<ResidentState> state, std::string team, util::Json request);
Task<util::Json> op_api(std::shared_ptr<ResidentState> state, std::string team, util::Json request);

}  // namespace resident
