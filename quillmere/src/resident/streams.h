#pragma once
// The ops that keep a connection: "wait", "listen" and "watch".

#include <memory>

#include "resident/server.h"
#include "resident/signals.h"
#include "util/json.h"

namespace resident {

class ResidentState;

// Each runs its stream on the connection and tells whether the connection
// goes on reading requests afterwards.
Task<bool> serve_wait(Connection& conn, std::shared_ptr<ResidentState> state, util::Json request);
Task<bool> serve_listen(Connection& conn, std::shared_ptr<ResidentState> state, util::Json request);
Task<bool> serve_watch(Connection& conn, std::shared_ptr<ResidentState> state, util::Json request);

}  // namespace resident
