#pragma once
// The ops about waits, subscriptions and the hooks: "subscribe", "hold",
// "cancel" and "resume".

#include <memory>
#include <string>
#include <string_view>

#include "resident/local/ops.h"
#include "resident/state/signals.h"
#include "util/json.h"

namespace resident {

class ResidentState;

// Each gives the op's reply; `team` is the request's "team" text.
Task<OpReply> op_subscribe(std::shared_ptr<ResidentState> state, std::string team, util::Json request);
Task<OpReply> op_hold(std::shared_ptr<ResidentState> state, std::string team, util::Json request);
Task<OpReply> op_cancel(std::shared_ptr<ResidentState> state, std::string team, util::Json request);
Task<OpReply> op_resume(std::shared_ptr<ResidentState> state, std::string team, util::Json request);

// Records the service's subscription object under its "id" in the state's
// "subs" (replacing an entry in its place); nothing for a value that is not
// an object with a non-empty text "id".
void add_wait(ResidentState& state, std::string_view space, const util::Json& subscription);

// After the set of subscriptions held here for the space changed: saves,
// tells the service which ones this computer holds, announces. The save's ticket.
SaveTicket held_set_changed(ResidentState& state, const std::string& space);

// True when the record exists and its "space" text is the space.
bool same_space(const util::Json* record, std::string_view space);

}  // namespace resident
