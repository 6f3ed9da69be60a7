#include "resident/local/take_op.h"

#include <algorithm>

#include <fmt/format.h>

#include "resident/local/ops.h"
#include "resident/local/server.h"
#include "resident/state/records.h"
#include "resident/state/state.h"
#include "resident/wakes/handover.h"
#include "resident/wakes/sessions.h"
#include "resume/permission_mode.h"
#include "util/blocking.h"
#include "util/env.h"
#include "util/records.h"
#include "wake/handover.h"

using util::Json;

namespace resident {

bool sub_is_held(ResidentState& state, const std::string& sub) {
    return state.wait_holds.with([&](LocalWaitHolds& holds) {
        auto it = holds.find(sub);
        return it != holds.end() && it->second > 0;
    });
}

namespace {

// A subscription of the session that resumes it: where its hook's mode is noted.
bool resumes_session(const Json& record, const std::string& session) {
    return util::json_str(record, "session") == session && util::is_object(util::field(record, "resume"));
}

// Whether a hook's report changes anything: most hooks come from sessions
// with nothing to note, and a change makes the next save render the whole
// state again.
bool report_changes(const PersistedState& p, const std::string& session, bool mode_parsed, bool from_prompt) {
    const auto of_session = [&](const Json& entry) { return matches_id_session(entry, "", session); };
    if (from_prompt && std::ranges::any_of(p.attention, of_session)) return true;
    if (!mode_parsed) return false;
    for (const auto& [id, record] : p.subs.items())
        if (resumes_session(record, session)) return true;
    return false;
}

}  // namespace

HookReport note_hook_report(ResidentState& state, const std::string& session, const std::optional<std::string>& mode,
                            bool from_prompt) {
    HookReport report;
    if (session.empty()) return report;
    const auto parsed = mode ? resume::PermissionMode::parse(*mode) : std::nullopt;
    const bool changes = state.read_state(
        [&](const PersistedState& p) { return report_changes(p, session, parsed.has_value(), from_prompt); });
    if (!changes) return report;
    state.with_state([&](PersistedState& p) {
        // The person is at the session: what it needed them for is settled.
        if (from_prompt) report.settled_attention = remove_by_id_session(p.attention, "", session) > 0;
        if (!parsed) return;
        const auto now = static_cast<std::int64_t>(util::now_ms());
        for (auto& [id, record] : p.subs.items()) {
            if (!resumes_session(record, session)) continue;
            util::set_key(record["resume"], "hookMode", std::string(parsed->name()));
            util::set_key(record["resume"], "hookAt", now);
            report.subs.push_back(id);
        }
    });
    return report;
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

Task<Taken> take_items(std::shared_ptr<ResidentState> state, Json request) {
    const std::string session = util::json_str(request, "session");
    std::string by = by_arg(request, "stop hook");
    const bool resumed = util::json_true(request, "resumed");
    std::optional<std::string> mode;
    if (!resumed) mode = util::as_str(util::field(request, "mode"));
    const bool from_prompt = by == "prompt hook" && !resumed;
    const HookReport report = note_hook_report(*state, session, mode, from_prompt);
    if (!report.subs.empty()) {
        // Recomputing a resume mode reads the session's transcript: on the
        // blocking pool, and only when the session has records to recompute.
        auto recompute = [state, subs = report.subs] {
            for (const auto& sub : subs) update_session(*state, sub);
        };
        co_await util::run_blocking(std::move(recompute));
    }
    if (report.settled_attention) save_state(*state);
    if (!session.empty() && (mode || from_prompt)) changed(*state);

    const auto ids = state->read_state(
        [&](const PersistedState& p) { return untaken_session_ids(*state, p.queue, session, p.paused.has_value()); });
    auto items = hand_items(*state, ids, by, false);
    // Items whose taken mark could not be saved went back: nothing was there.
    if (!items.empty()) {
        const util::Result<void> on_disk = co_await taken_on_disk(state, collect_ids(items), by);
        if (!on_disk) items.clear();
    }

    Json reply = Json::object();
    reply["ok"] = true;
    reply["items"] = Json::array();
    for (const auto& item : items) reply["items"].push_back(item);
    reply["text"] = items.empty() ? std::string() : wake::handover_text(items);
    co_return Taken{std::move(reply), std::move(items), std::move(by)};
}

Task<util::Result<void>> taken_on_disk(std::shared_ptr<ResidentState> state, std::vector<std::string> ids,
                                       std::string by) {
    // The hand-over asked for the save; a write that failed since is asked again.
    const util::Result<void> on_disk = co_await saved(*state, state->saves().ask_unless_written());
    if (!on_disk) give_back(*state, ids, by, "their taken mark could not be saved");
    co_return on_disk;
}

Task<bool> serve_take(Connection& conn, std::shared_ptr<ResidentState> state, OpCall call) {
    const Json id = util::field_or_null(call.request, "id");
    Taken taken = co_await take_items(state, std::move(call.request));
    std::string line = reply_line(std::move(taken.reply), id);
    const bool written = co_await local::write_all(conn.stream.socket, std::move(line));
    if (written) {
        record_outcome(*state, taken.handed, taken.by);
    } else {
        // The hook gave up: nothing was handed, and the service hears nothing.
        give_back(*state, collect_ids(taken.handed), taken.by, fmt::format("{} went away", taken.by));
    }
    co_return written;
}

}  // namespace resident
