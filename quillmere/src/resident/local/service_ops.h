#pragma once
// The ops about signing in and the service's API: "logout", "adopt",
// "check_spaces" and "api".

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "resident/local/ops.h"
#include "resident/state/signals.h"
#include "util/json.h"

namespace resident {

class ResidentState;

// Each gives the op's reply; `team` is the request's "team" text. "api"
// changes the state only when its DELETE ends a subscription recorded here.
Task<OpReply> op_logout(std::shared_ptr<ResidentState> state, std::string team, util::Json request);
Task<OpReply> op_adopt(std::shared_ptr<ResidentState> state, std::string team, util::Json request);
Task<util::Json> op_check_spaces(std::shared_ptr<ResidentState> state, std::string team, util::Json request);
Task<OpReply> op_api(std::shared_ptr<ResidentState> state, std::string team, util::Json request);

// Why op "api" refuses a request, or none: a method that is given and is not
// an HTTP token; a path that does not start with "/" or holds a control
// character, a blank or "#" (it would leave the request line or the space's
// part of the API).
std::optional<std::string> api_request_problem(std::string_view method, std::string_view path);

}  // namespace resident
