#include "resident/local/take_op.h"

#include "resident/local/ops.h"
#include "resident/state/state.h"
#include "resident/wakes/handover.h"
#include "resident/wakes/sessions.h"
#include "resume/permission_mode.h"
#include "util/env.h"
#include "wake/handover.h"

using util::Json;

namespace resident {

bool sub_is_held(ResidentState& state, const std::string& sub) {
    return state.wait_holds.with([&](LocalWaitHolds& holds) {
        auto it = holds.find(sub);
        return it != holds.end() && it->second > 0;
    });
}

void record_hook_report(ResidentState& state, const std::string& session, const std::optional<std::string>& mode,
                        bool from_prompt) {
    if (session.empty()) return;
    const auto parsed = mode ? resume::PermissionMode::parse(*mode) : std::nullopt;
    struct Report {
        std::vector<std::string> subs;
        bool settled_attention = false;
    };
    auto report = state.with_state([&](PersistedState& p) {
        Report r;
        // The person is at the session: what it needed them for is settled.
        if (from_prompt) r.settled_attention = remove_by_id_session(p.attention, "", session) > 0;
        if (!parsed) return r;
        const auto now = static_cast<std::int64_t>(util::now_ms());
        for (auto& [id, record] : p.subs.items()) {
            if (util::json_str(record, "session") != session || !util::is_object(util::field(record, "resume")))
                continue;
            util::set_key(record["resume"], "hookMode", std::string(parsed->name()));
            util::set_key(record["resume"], "hookAt", now);
            r.subs.push_back(id);
        }
        return r;
    });
    for (const auto& sub : report.subs) update_session(state, sub);
    if (report.settled_attention) save_state(state);
    if (mode || from_prompt) changed(state);
}

std::vector<std::string> untaken_session_ids(ResidentState& state, const std::vector<Json>& queue,
                                             const std::string& session, bool paused) {
    std::vector<std::string> ids;
    if (paused || session.empty()) return ids;
    for (const auto& item : queue) {
        if (is_takeable(state, item, session)) ids.push_back(util::json_str(item, "id"));
    }
    return ids;
}

bool is_takeable(ResidentState& state, const Json& item, const std::string& session) {
    return is_untaken(item) && util::json_str(item, "session") == session &&
           !sub_is_held(state, util::json_str(item, "sub"));
}

Task<Json> op_take(std::shared_ptr<ResidentState> state, std::string, Json request) {
    const std::string session = util::json_str(request, "session");
    const std::string by = by_arg(request, "stop hook");
    const bool resumed = util::json_true(request, "resumed");
    std::optional<std::string> mode;
    if (!resumed) mode = util::as_str(util::field(request, "mode"));
    record_hook_report(*state, session, mode, by == "prompt hook" && !resumed);

    const auto ids = state->with_state(
        [&](PersistedState& p) { return untaken_session_ids(*state, p.queue, session, p.paused.has_value()); });
    const auto items = hand_items(*state, ids, by, true);

    Json reply = Json::object();
    reply["ok"] = true;
    reply["items"] = Json::array();
    for (const auto& item : items) reply["items"].push_back(item);
    reply["text"] = items.empty() ? std::string() : wake::handover_text(items);
    co_return reply;
}

}  // namespace resident
