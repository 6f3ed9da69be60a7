// The delivery for a session Claude Code lists as open: its wakes stay
// queued for its own wait and hooks, and the person is asked to look when
// it has sat idle too long with one.

#include <fmt/format.h>

#include "resident/state/attention.h"
#include "resident/state/records.h"
#include "resident/state/state.h"
#include "resident/wakes/delivery.h"
#include "resident/wakes/outcomes.h"
#include "resume/harness.h"
#include "util/env.h"
#include "util/log.h"
#include "util/saturating.h"

using util::Json;

namespace resident {

namespace {

void keep_queued(ResidentState& state, const DeliveryPlan& plan, const std::vector<std::string>& ids,
                 const std::string& status, std::int64_t now) {
    const bool first = state.with_state([&](PersistedState& core) {
        for (const Json& item : core.queue)
            if (id_in(ids, item) && !util::json_set(item, "resumeNote")) return true;
        return false;
    });
    note_resume(state, ids,
                fmt::format("The session is open in Claude Code ({}), so it isn't resumed: the wake waits for its "
                            "wait, the Stop hook or the next prompt.",
                            status),
                util::plus_capped(now, util::env_ms("QUILLMERE_OPEN_CHECK_MS", 30000)));
    if (first) {
        util::log_line(plan.space, fmt::format("session {} is open ({}): its wake(s) stay queued for its wait / Stop "
                                               "hook / next prompt, not resumed",
                                               plan.info.session, status));
    }
}

bool idle_entry_stands(ResidentState& state, const DeliveryPlan& plan) {
    return state.with_state([&](PersistedState& core) {
        for (const Json& entry : core.attention) {
            if (util::json_str(entry, "what") == "open_idle" && util::json_str(entry, "session") == plan.info.session &&
                util::json_str(entry, "space") == plan.space)
                return true;
        }
        return false;
    });
}

void ask_about_idle(ResidentState& state, const DeliveryPlan& plan, const std::string& status, std::int64_t now) {
    if (status != "idle" || idle_entry_stands(state, plan)) return;
    const std::int64_t waited = now - plan.oldest;
    if (waited < util::env_ms("QUILLMERE_OPEN_IDLE_MS", 600000)) return;
    const std::int64_t minutes = waited / 60000;
    Json entry = Json::object();
    entry["what"] = "open_idle";
    entry["space"] = plan.space;
    entry["name"] = grant_name(state, plan.space);
    entry["sub"] = plan.sub;
    entry["session"] = plan.info.session;
    entry["folder"] = plan.info.folder;
    entry["why"] = state.with_state([&](PersistedState& core) { return why_of(core, plan.sub); });
    entry["open"] = resume::claude_code().resume_hint(plan.info);
    entry["message"] = fmt::format(
        "A wake has waited {} min for the open session in {}: it sits at its prompt with no background wait. Type "
        "anything in it (the prompt hook brings the wake), or let it run `quillmere wait` again.",
        minutes, plan.info.folder);
    add_attention(state, std::move(entry));
    util::log_line(plan.space, fmt::format("session {} has been open and idle with a wake queued for {} min: needs you",
                                           plan.info.session, minutes));
}

}  // namespace

Task<void> deliver_to_open_session(std::shared_ptr<ResidentState> state, DeliveryPlan plan, std::string status,
                                   std::optional<std::string>, std::int64_t now) {
    keep_queued(*state, plan, plan.ids, status, now);
    ask_about_idle(*state, plan, status, now);
    save_state(*state);
    changed(*state);
    co_return;
}

}  // namespace resident
