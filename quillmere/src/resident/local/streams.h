#pragma once
// The ops that keep a connection: "wait", "listen" and "watch". Their replies
// and events put "v" and "id" first.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "resident/local/server.h"
#include "resident/state/signals.h"
#include "resident/state/state.h"
#include "util/json.h"

namespace resident {

// Each runs its stream on the connection and tells whether the connection
// goes on reading requests afterwards.
Task<bool> serve_wait(Connection& conn, std::shared_ptr<ResidentState> state, util::Json request);
Task<bool> serve_listen(Connection& conn, std::shared_ptr<ResidentState> state, util::Json request);
Task<bool> serve_watch(Connection& conn, std::shared_ptr<ResidentState> state, util::Json request);

// What a wait comes to: the ids to hand, or an end word ("gone", "ended",
// "paused") with its message.
struct WaitOutcome {
    std::vector<std::string> ids;
    std::optional<std::string> ended;
    std::string message;
};

// The wait's race between its loop and the client's next line: none when the
// client sent a line or went away first.
Task<std::optional<WaitOutcome>> wait_outcome(std::shared_ptr<ResidentState> state, std::string space,
                                              std::string sub, local::LineStream& lines);

// Whether a listen picks the queue item (see serve_listen): untaken, of its
// space, not a trigger's, and of its subs, else of its session when no other
// stream holds the item's subscription.
bool listen_picks(const util::Json& item, const PersistedState& persisted, const LocalWaitHolds& holds,
                  const std::string& space, const std::optional<std::string>& session,
                  const std::vector<std::string>& subs);

// The failure text of a listener's "done": its "failed" or "fail" text.
std::optional<std::string> done_failure(const util::Json& line);

}  // namespace resident
