/*
 * Delivers one planned session's wakes. It first asks, on its own thread, whether `claude` can be
 * found and whether Claude Code lists the session as open, then takes one of four paths. With no
 * `claude`, the courier items are reported without a courier and the resume items are handed over
 * and finished as not found. When openness can't be told, the items get a note and a later check
 * with a growing wait. An open session goes to deliver_to_open_session, and a closed one has its
 * resume items handed to the resume taker and run in a headless turn whose result finish_resume
 * writes. Exceptions from blocking work become failure results instead of leaving the task.
 */
#include "resident/wakes/delivery.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "resident/state/records.h"
#include "resident/state/state.h"
#include "resident/wakes/eligibility.h"
#include "resident/wakes/handover.h"
#include "resident/wakes/courier_outcome.h"
#include "resident/wakes/outcomes.h"
#include "resident/wakes/recorded_run.h"
#include "resident/wakes/resume_outcome.h"
#include "resident/wakes/tick.h"
#include "resume/claude_program.h"
#include "resume/harness.h"
#include "resume/own_thread.h"
#include "util/blocking.h"
#include "util/env.h"
#include "util/log.h"
#include "util/saturating.h"
#include "wake/handover.h"

using resume::LiveSession;
using resume::TurnFailure;
using resume::TurnResult;
using util::Json;

namespace resident {

// session_closed puts this before the handover text, with a blank line between them.
const std::string_view kResumePreamble =
    "[Quillmere] This turn was started by Quillmere for an event: your session was closed, so Quillmere resumed it. "
    "Nobody is at the keyboard — no one can answer a question, and anything that needs an approval is denied "
    "automatically. Your waits and subscriptions go on: don't start `quillmere wait` in this turn — Quillmere starts "
    "a new turn when the next event comes.";

namespace {

// The ceiling in ms (half an hour) on the backed-off wait that open_state_unknown sets before the
// next open check.
constexpr std::int64_t kLongestOpenCheckWait = 1'800'000;

std::int64_t now_ms() { return static_cast<std::int64_t>(util::now_ms()); }

// The base gap between open checks in ms, from QUILLMERE_OPEN_CHECK_MS with 30000 as the fallback.
std::int64_t open_check_ms() { return util::env_ms("QUILLMERE_OPEN_CHECK_MS", 30000); }

// The process ids of the resident's own running children.
std::vector<std::uint32_t> own_children(ResidentState& state) {
    // Entries with pid 0 are skipped; the list is passed to find_live_session as the processes to
    // ignore.
    return state.in_flight.with([](InFlight& in_flight) {
        std::vector<std::uint32_t> pids;
        for (const auto& [key, pid] : in_flight)
            if (pid != 0) pids.push_back(pid);
        return pids;
    });
}

// What Claude Code said of the session; none when `claude` is not here.
struct Lookup {
    // The default Lookup, with claude_found false, is the "not found" answer.
    bool claude_found = false;
    LiveSession live;
};

Task<Lookup> look_up(std::shared_ptr<ResidentState> state, ResumeView info) {
    // The child pids are gathered here on the calling thread, when the lambda is made, before the
    // job moves to its own thread.
    auto job = [info, ignore = own_children(*state)] {
        if (!resume::find_claude(info.path, info.remembered_claude())) return Lookup{};
        return Lookup{true, resume::claude_code().find_live_session(info, ignore)};
    };
    try {
        Lookup lookup = co_await resume::on_own_thread(std::move(job));
        co_return lookup;
    } catch (const std::exception& error) {
        // An exception counts as `claude` found but the session's state unknown, so the items take
        // the retry path and not the missing-`claude` path.
        co_return Lookup{true, LiveSession{LiveSession::Unknown{error.what()}}};
    }
}

// The try number is one past the highest resume attempt already on the items: a highest of 2 gives
// 3, and none recorded gives 1.
std::int64_t try_of(ResidentState& state, const std::vector<std::string>& ids) {
    const auto most =
        state.read_state([&](const PersistedState& core) { return max_resume_attempts(core.queue, ids); });
    return most.value_or(0) + 1;
}

// The ids of the list that are not among `others`.
std::vector<std::string> without(std::vector<std::string> ids, const std::vector<std::string>& others) {
    retain_unlisted(ids, others);
    return ids;
}

// The plan's resume items once handed to the resume taker, with the try
// they are on and the mode it starts from.
struct ResumeHandOver {
    std::vector<Json> handed;
    std::vector<std::string> ids;
    std::int64_t attempt = 1;
    SessionMode mode;
};

// None when the plan has nothing to resume or another taker came first.
Task<std::optional<ResumeHandOver>> hand_to_resume(std::shared_ptr<ResidentState> state, DeliveryPlan plan) {
    if (plan.resume_ids.empty()) co_return std::nullopt;
    ResumeHandOver hand_over;
    // With record false, no outcome is reported at hand-over; the caller finishes the resume with
    // its own result.
    hand_over.handed = hand_items(*state, plan.resume_ids, resume_taker(resume::claude_code()), false);
    // Empty when another taker already took every item, so nothing is run twice.
    if (hand_over.handed.empty()) co_return std::nullopt;
    hand_over.ids = collect_ids(hand_over.handed);
    // The try is worked out from the ids actually handed, not from every id in the plan.
    hand_over.attempt = try_of(*state, hand_over.ids);
    hand_over.mode = co_await current_mode(state, plan.sub);
    co_return hand_over;
}

Task<void> claude_missing(std::shared_ptr<ResidentState> state, DeliveryPlan plan) {
    // Courier ids that are also resume ids are left out here, so that finish_resume below is their
    // only report.
    no_courier(*state, plan, without(plan.courier_ids, plan.resume_ids), std::string(resume::kClaudeNotFound));
    const std::optional<ResumeHandOver> resume = co_await hand_to_resume(state, plan);
    if (!resume) co_return;
    // The resume is finished as a turn that never started, with a NotFound failure, so it is
    // recorded by the same path as a real turn.
    finish_resume(*state, plan, resume->ids, resume->mode,
                  resume::not_started(std::string(resume::kClaudeNotFound), TurnFailure::NotFound), resume->attempt);
}

void open_state_unknown(ResidentState& state, const DeliveryPlan& plan, const std::string& why, std::int64_t now) {
    // Under the lock, each plan item's "openErrors" is set to one more than the highest count
    // among them, and the old highest is returned.
    const std::int64_t failures = state.with_state([&](PersistedState& core) {
        std::int64_t most = 0;
        for (const Json& item : core.queue)
            if (id_in(plan.ids, item)) most = std::max(most, util::as_i64(util::field(item, "openErrors")).value_or(0));
        Json counted = Json::object();
        counted["openErrors"] = most + 1;
        update_queue_items(core.queue, plan.ids, counted);
        return most;
    });
    // The wait doubles with each failure, up to 64 times the base. With the 30000 ms base: 0
    // failures give 60 s, 1 gives 120 s, and 5 gives 1,920,000 ms, which kli is capped to
    // 1,800,000.
    const std::int64_t growth = std::int64_t{1} << std::min<std::int64_t>(failures + 1, 6);
    // The capped multiply and add keep a large environment value from overflowing.
    const std::int64_t next =
        util::plus_capped(now, std::min(util::times_capped(open_check_ms(), growth), kLongestOpenCheckWait));
    note_resume(state, plan.ids,
                fmt::format("Not resumed: Quillmere couldn't tell whether the session is open ({}); it looks again at "
                            "{}.",
                            why, util::format_time(next)),
                next);
    // Logged only when no item had yet counted an open error, so repeated failures don't fill the
    // log.
    if (failures == 0) util::log_line(plan.space, fmt::format("not resuming session {}: {}", plan.info.session, why));
    save_state(state);
    changed(state);
}

// The reason the plan's subscription gives for not being resumed; empty when it may be.
std::string not_resumed_because(ResidentState& state, const std::string& sub) {
    return state.read_state([&](const PersistedState& core) {
        const Json* record = util::field(core.subs, sub);
        // A missing subscription gives the empty text, the same as "may be resumed".
        if (record == nullptr) return std::string();
        const auto eligible = resume_eligible(*record);
        return eligible ? std::string() : eligible.error();
    });
}

Task<TurnResult> run_turn(std::shared_ptr<ResidentState> state, DeliveryPlan plan, SessionMode mode,
                          std::string prompt) {
    // Copies are captured so the job owns its inputs while it runs on another thread.
    auto job = [state, info = plan.info, key = plan.session_key, mode = mode.mode, prompt] {
        const resume::Harness& harness = resume::claude_code();
        auto command = harness.resume_command(info, mode, prompt);
        // When no resume command can be built, the harness's error is the turn's result.
        if (!command) return command.error();
        const auto output = run_recorded(*command, resume_limit(), key, *state);
        // A command that failed to start is still read by read_result, by way of start_failed, so
        // every path yields a TurnResult.
        return harness.read_result(output ? *output : resume::start_failed(output.error()));
    };
    try {
        TurnResult result = co_await resume::on_own_thread(std::move(job));
        co_return result;
    } catch (const std::exception& error) {
        // An exception from the job becomes a not-started turn with failure Other.
        co_return resume::not_started(error.what(), TurnFailure::Other);
    }
}

Task<void> session_closed(std::shared_ptr<ResidentState> state, DeliveryPlan plan, std::int64_t now) {
    // Plan items that are not to be resumed stay queued, with the reason as a note and the next
    // check one open-check gap from now.
    const auto kept = without(plan.ids, plan.resume_ids);
    if (!kept.empty()) {
        note_resume(*state, kept,
                    fmt::format("The session is closed and isn't resumed ({}): the wake waits for its next wait or "
                                "hook.",
                                not_resumed_because(*state, plan.sub)),
                    util::plus_capped(now, open_check_ms()));
        save_state(*state);
        changed(*state);
    }
    const std::optional<ResumeHandOver> resume = co_await hand_to_resume(state, plan);
    if (!resume) co_return;
    // The prompt is the preamble, a blank line, then the handover text of the items actually
    // taken.
    const std::string prompt = fmt::format("{}\n\n{}", kResumePreamble, wake::handover_text(resume->handed));
    util::log_line(plan.space, fmt::format("resuming closed session {} in {} ({} mode, from {}) with {} item(s), try {}",
                                           plan.info.session, plan.info.folder, resume->mode.mode, resume->mode.source,
                                           resume->ids.size(), resume->attempt));
    const TurnResult result = co_await run_turn(state, plan, resume->mode, prompt);
    finish_resume(*state, plan, resume->ids, resume->mode, result, resume->attempt);
}

}  // namespace

Task<SessionMode> current_mode(std::shared_ptr<ResidentState> state, std::string sub) {
    // update_session runs on the blocking pool; when it gives nothing, default_unknown supplies
    // the default mode.
    auto job = [state, sub] { return default_unknown(update_session(*state, sub)); };
    try {
        SessionMode mode = co_await util::run_blocking(std::move(job));
        co_return mode;
    } catch (const std::exception&) {
        // An exception falls back to the same default as an empty result.
        co_return default_unknown(std::nullopt);
    }
}

Task<void> delivery_task(std::shared_ptr<ResidentState> state, DeliveryPlan plan) {
    // The entry lives in the coroutine frame, so the session stays marked as in delivery until the
    // awaited delivery has fully finished.
    SessionInDelivery entry(state, plan.session_key);
    co_await deliver_to_session(state, std::move(plan));
}

Task<void> deliver_to_session(std::shared_ptr<ResidentState> state, DeliveryPlan plan) {
    // Plans for another agent are left as they are, with nothing written.
    if (plan.info.agent != resume::claude_code().name()) co_return;
    const Lookup lookup = co_await look_up(state, plan.info);
    if (!lookup.claude_found) {
        co_await claude_missing(state, std::move(plan));
        co_return;
    }
    // One timestamp, taken after the lookup, serves the whole chosen path.
    const std::int64_t now = now_ms();
    // Unknown and Open are tested in turn; any other value of the lookup is treated as a closed
    // session.
    if (const auto* unknown = std::get_if<LiveSession::Unknown>(&lookup.live.value)) {
        open_state_unknown(*state, plan, unknown->message, now);
    } else if (const auto* open = std::get_if<LiveSession::Open>(&lookup.live.value)) {
        co_await deliver_to_open_session(state, std::move(plan), open->status, open->address, now);
    } else {
        co_await session_closed(state, std::move(plan), now);
    }
}

}  // namespace resident
