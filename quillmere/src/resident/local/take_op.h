#pragma once
// Op "take": the hook command's op, with which Claude Code's Stop and
// UserPromptSubmit hooks report their session's permission mode and collect
// the wakes queued for the session.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "resident/state/signals.h"
#include "util/json.h"
#include "util/result.h"

namespace resident {

class ResidentState;

struct Connection;
struct OpCall;

// What a take handed: the reply {"ok", "items", "text"}, and who took which
// deliveries, for the outcome once the reply is written.
struct Taken {
    util::Json reply;
    std::vector<util::Json> handed;
    std::string by;
};

// Op "take" without its reply: {"session", "by" ("stop hook"), "mode",
// "resumed"}. Records the hook's report, marks the session's takeable items
// taken and waits until that is on disk.
Task<Taken> take_items(std::shared_ptr<ResidentState> state, util::Json request);

// Waits for the save of a hand-over's taken marks: nobody is told of items
// that a stop could hand a second time. When that write failed the items go
// back to the queue untaken, and the failure is given.
Task<util::Result<void>> taken_on_disk(std::shared_ptr<ResidentState> state, std::vector<std::string> ids,
                                       std::string by);

// Op "take" on a connection: the reply is written before anything is
// acknowledged; when it cannot be written the items go back to the queue
// untaken. Whether the connection goes on.
Task<bool> serve_take(Connection& conn, std::shared_ptr<ResidentState> state, OpCall call);

// What a hook's report changed: the subscriptions whose resume mode is to be
// recomputed (which reads the session's transcript), and whether attention
// entries were settled.
struct HookReport {
    std::vector<std::string> subs;
    bool settled_attention = false;
};

// Notes the mode a session's hook reported on the session's records, in
// memory; a report from the prompt settles the session's attention entries.
HookReport note_hook_report(ResidentState& state, const std::string& session, const std::optional<std::string>& mode,
                            bool from_prompt);

// Whether a local "wait" or "listen" stream holds the subscription.
bool sub_is_held(ResidentState& state, const std::string& sub);

// An item the session's hook may take: untaken, of the session, and of a
// subscription no local stream holds.
bool is_takeable(ResidentState& state, const util::Json& item, const std::string& session);

// The ids of the session's takeable items, in queue order; none while wakes
// are paused or without a session.
std::vector<std::string> untaken_session_ids(ResidentState& state, const std::vector<util::Json>& queue,
                                             const std::string& session, bool paused);

}  // namespace resident
