#pragma once
// The ops about waits, subscriptions and the hooks: "subscribe", "hold",
// "cancel" and "resume".

#include <memory>
#include <string>

#include "resident/signals.h"
#include "util/json.h"

namespace resident {

class ResidentState;

// Each gives the op's reply object; `team` is the request's "team" text.
Task<util::Json> op_subscribe(std::shared_ptr<ResidentState> state, std::string team, util::Json request);
Task<util::Json> op_hold(std::shared_ptr<ResidentState> state, std::string team, util::Json request);
Task<util::Json> op_cancel(std::shared_ptr<ResidentState> state, std::string team, util::Json request);
Task<util::Json> op_resume(std::shared_ptr<ResidentState> state, std::string team, util::Json request);

}  // namespace resident
