// The delivery for a session Claude Code lists as open: its wakes go in by
// courier where they may, the others stay queued for its own wait and hooks,
// and the person is asked to look when it has sat idle too long with one.

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "resident/state/attention.h"
#include "resident/state/records.h"
#include "resident/state/state.h"
#include "resident/wakes/courier_outcome.h"
#include "resident/wakes/delivery.h"
#include "resident/wakes/handover.h"
#include "resident/wakes/outcomes.h"
#include "resident/wakes/resume_outcome.h"
#include "resume/harness.h"
#include "resume/own_thread.h"
#include "resume/transcripts.h"
#include "util/env.h"
#include "util/log.h"
#include "util/overloaded.h"
#include "util/records.h"
#include "util/saturating.h"
#include "wake/courier_text.h"
#include "wake/handover.h"

using resume::CourierOutcome;
using util::Json;

namespace resident {

namespace {

// Given to no_courier as the reason when courier ids exist but the open session has no address.
constexpr std::string_view kNoAddress = "Claude Code lists no address for the open session";

std::int64_t now_ms() { return static_cast<std::int64_t>(util::now_ms()); }

// Keeps the session in the courier set ("delivering") while it lives.
class CourierUnderWay {
public:
    // Inserting and then calling changed lets listeners see the session as delivering before the
    // courier starts.
    CourierUnderWay(ResidentState& state, std::string key) : state_(state), key_(std::move(key)) {
        state_.couriers.with([&](KeySet& couriers) { couriers.insert(key_); });
        changed(state_);
    }
    // Erasing here removes the key however the scope in send_courier ends, including when the
    // awaited run throws. No change is announced on removal.
    ~CourierUnderWay() {
        state_.couriers.with([&](KeySet& couriers) { couriers.erase(key_); });
    }
    // Copying is deleted so one object erases the key exactly once.
    CourierUnderWay(const CourierUnderWay&) = delete;
    CourierUnderWay& operator=(const CourierUnderWay&) = delete;

private:
    ResidentState& state_;
    std::string key_;
};

// The folder couriers run in: "courier" beside state.json.
std::filesystem::path courier_folder(const ResidentState& state) {
    // With a bare file name as the state path the parent is empty, so util::data_dir() is used
    // instead.
    const auto parent = state.path.parent_path();
    return (parent.empty() ? util::data_dir() : parent) / "courier";
}

// What the courier is given, apart from the transcript it finds itself.
resume::CourierRequest courier_request(ResidentState& state, const DeliveryPlan& plan,
                                       const std::vector<Json>& handed, const std::string& address,
                                       const std::string& mode) {
    // The subscription's why is read under the state lock and passed on only in the form as_str
    // gives it.
    const auto why = state.read_state([&](const PersistedState& core) {
        const Json given = why_of(core, plan.sub);
        return util::as_str(&given);
    });
    resume::CourierRequest request;
    // The limit is at least 1000 ms (default 60000) and the watch at least 0 (default 8000). For
    // example, QUILLMERE_COURIER_LIMIT_MS=200 still gives 1000.
    request.limit =
        std::chrono::milliseconds(std::max<std::int64_t>(util::env_ms("QUILLMERE_COURIER_LIMIT_MS", 60000), 1000));
    request.watch =
        std::chrono::milliseconds(std::max<std::int64_t>(util::env_ms("QUILLMERE_COURIER_WATCH_MS", 8000), 0));
    request.session = plan.info;
    request.to = address;
    request.mode = mode;
    // Outside words (branch and project names, the agent's why) must not be
    // able to close the prompt's fence early.
    request.message = wake::defuse_fence_markers(wake::wake_text(handed, plan.sub, why));
    // handed is not empty here, since send_courier returns before building a request when nothing
    // was handed.
    request.marker = fmt::format("(delivery {})", util::json_str(handed.front(), "id"));
    request.folder = courier_folder(state);
    return request;
}

// The courier's result and the transcript it watched.
struct CourierRun {
    std::optional<std::filesystem::path> transcript;
    CourierOutcome outcome;
};

Task<CourierRun> run_courier_off_thread(resume::CourierRequest request) {
    // On its own thread, the job looks up the session's transcript, falls back to the one the
    // session info carries, and gives the courier whichever was found.
    auto job = [request]() mutable {
        CourierRun run;
        run.transcript = resume::find_transcript(request.session.config_folder(), request.session.session);
        if (!run.transcript && request.session.transcript) run.transcript = *request.session.transcript;
        request.transcript = run.transcript;
        run.outcome = resume::claude_code().courier(request);
        return run;
    };
    // A std::exception from the job becomes a Failed outcome with no transcript, so the result is
    // still recorded.
    try {
        CourierRun run = co_await resume::on_own_thread(std::move(job));
        co_return run;
    } catch (const std::exception& error) {
        co_return CourierRun{std::nullopt, CourierOutcome{CourierOutcome::Failed{error.what()}}};
    }
}

// Only Sent and Held carry a message id; every other alternative gives none, stored as null.
std::optional<std::string> message_id(const CourierOutcome& outcome) {
    return std::visit(util::Overloaded{
                          [](const CourierOutcome::Sent& sent) { return sent.msg_id; },
                          [](const CourierOutcome::Held& held) { return held.msg_id; },
                          [](const auto&) { return std::optional<std::string>(); },
                      },
                      outcome.value);
}

// The record keeps both the courier mode asked for and the session's own mode with its source.
// "ms" is the time from `started` to now: started at 1000 and ended at 4500 gives 3500.
Json courier_record(const CourierOutcome& outcome, const std::string& address, const std::string& mode,
                    const SessionMode& session_mode, std::int64_t started) {
    const std::int64_t at = now_ms();
    Json record = Json::object();
    record["outcome"] = std::string(resume::outcome_word(outcome));
    record["reason"] = resume::describe_delivery(outcome);
    record["address"] = address;
    record["mode"] = mode;
    record["sessionMode"] = session_mode.mode;
    record["modeSource"] = session_mode.source;
    record["model"] = "haiku";
    record["at"] = at;
    record["ms"] = at - started;
    record["msgId"] = util::text_or_null(message_id(outcome));
    return record;
}

// Hands the courier ids to the courier and records what became of them;
// nothing runs when another taker came first.
Task<void> send_courier(std::shared_ptr<ResidentState> state, DeliveryPlan plan, std::string status,
                        std::string address) {
    const resume::Harness& harness = resume::claude_code();
    const std::string by = courier_taker(harness);
    // The ids sent and recorded come from handed, not plan.courier_ids, so items another taker
    // claimed are left out.
    const std::vector<Json> handed = hand_items(*state, plan.courier_ids, by, false);
    if (handed.empty()) co_return;
    const std::vector<std::string> ids = collect_ids(handed);
    const SessionMode mode = co_await current_mode(state, plan.sub);
    const std::string courier_mode = harness.resume_mode(mode.mode);
    resume::CourierRequest request = courier_request(*state, plan, handed, address, courier_mode);
    // The marker is copied out because request is moved into the courier run below.
    const std::string marker = request.marker;

    CourierRun run;
    std::int64_t started = 0;
    {
        // The inner scope bounds the courier mark: the session counts as delivering only while the
        // courier runs, and the mark is gone before the outcome is recorded.
        CourierUnderWay under_way(*state, plan.session_key);
        util::log_line(plan.space, fmt::format("session {} is open ({}): sending {} wake(s) in through a courier "
                                               "(claude -p --model haiku, {} mode for a session in {}, to {})",
                                               plan.info.session, status, ids.size(), courier_mode, mode.mode,
                                               address));
        // started is taken after the log line, so "ms" times only the courier run.
        started = now_ms();
        CourierRun finished = co_await run_courier_off_thread(std::move(request));
        run = std::move(finished);
    }
    const Json record = courier_record(run.outcome, address, courier_mode, mode, started);
    finish_courier(*state, plan, ids, by, record, run.outcome, marker, run.transcript);
}

void keep_queued(ResidentState& state, const DeliveryPlan& plan, const std::vector<std::string>& ids,
                 const std::string& status, std::int64_t now) {
    // first is true when any listed item still lacks a "resumeNote". It is read before note_resume
    // sets the note, so the log line below comes once rather than on every planning pass.
    const bool first = state.read_state([&](const PersistedState& core) {
        for (const Json& item : core.queue)
            if (id_in(ids, item) && !util::json_set(item, "resumeNote")) return true;
        return false;
    });
    // Each item's next look is set QUILLMERE_OPEN_CHECK_MS (default 30000) ahead, capped against
    // overflow. The planner passes over the session while any item's resumeNextAt is later than
    // now.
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

// Matches on kind, session and space, so the person is asked at most once while an entry stands.
bool idle_entry_stands(ResidentState& state, const DeliveryPlan& plan) {
    return state.read_state([&](const PersistedState& core) {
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
    // The wait counts from the plan's oldest chosen item. With the default 600000 ms, a wake
    // queued 660000 ms ago gives 11 minutes, while one queued 540000 ms ago asks nothing yet.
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
    entry["why"] = state.read_state([&](const PersistedState& core) { return why_of(core, plan.sub); });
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
                                   std::optional<std::string> address, std::int64_t now) {
    // Courier ids are handled first: with an address they go through a courier, without one
    // no_courier records kNoAddress for them. plan.ids is then pruned by retain_unlisted, and when
    // nothing remains nothing is kept queued, asked about or saved here.
    if (!plan.courier_ids.empty()) {
        if (address) co_await send_courier(state, plan, status, *address);
        else no_courier(*state, plan, plan.courier_ids, std::string(kNoAddress));
        retain_unlisted(plan.ids, plan.courier_ids);
        if (plan.ids.empty()) co_return;
    }
    // The save and announcement afterwards cover both the resume notes and any attention entry.
    keep_queued(*state, plan, plan.ids, status, now);
    ask_about_idle(*state, plan, status, now);
    save_state(*state);
    changed(*state);
}

}  // namespace resident
