/*
 * Runs one trigger firing from the tick through to its recorded end. fire_trigger holds a
 * TriggerFiringEntry for the whole run. fire reads the attempt number and the trigger's record,
 * hands the item to the trigger taker, then checks in order for a run record, a validated program
 * and a prompt; any gap goes straight to finish_trigger as a not-started result. When all pass, it
 * marks the log entry as firing under a fresh session id, saves, runs the command off the
 * coroutine under resume_limit, and passes the result to finish_trigger. Exceptions thrown by
 * validation or by the run become not-started results.
 */
#include "resident/wakes/trigger_firing.h"

#include <exception>

#include <fmt/format.h>

#include "resident/state/state.h"
#include "resident/state/trigger_run.h"
#include "resident/wakes/handover.h"
#include "resident/wakes/tick.h"
#include "resident/wakes/trigger_outcome.h"
#include "resume/harness.h"
#include "resume/own_thread.h"
#include "trigger/checks.h"
#include "trigger/firing.h"
#include "util/blocking.h"
#include "util/env.h"
#include "util/log.h"
#include "util/records.h"
#include "util/text.h"
#include "wake/handover.h"

using resume::TurnFailure;
using resume::TurnResult;
using util::Json;

namespace resident {

namespace {

// This message is used when the trigger's record yields no run; such a failure is reported as
// NotRunnable.
constexpr std::string_view kNoRun =
    "this computer has no record of where this trigger runs (it was made on another computer, or Quillmere's data "
    "here was reset)";
constexpr std::string_view kNoPrompt = "the fire came without the trigger's prompt";

std::int64_t now_ms() { return static_cast<std::int64_t>(util::now_ms()); }

// What the firing reads of the item and the trigger before it hands over.
struct Before {
    // The attempt stays 1 when the item is not in the queue. Otherwise it is resumeAttempts + 1,
    // with a missing count read as 0, so an item tried twice before gives 3.
    std::int64_t attempt = 1;
    Json record;  // the trigger's local record, null when there is none
};

// Both values are read under one read_state, so the attempt number and the record come from the
// same moment.
Before read_before(ResidentState& state, const TriggerFiring& firing) {
    return state.read_state([&](const PersistedState& core) {
        Before before;
        for (const Json& item : core.queue) {
            if (util::json_str(item, "id") != firing.item_id) continue;
            before.attempt = util::as_i64(util::field(item, "resumeAttempts")).value_or(0) + 1;
            break;
        }
        before.record = util::field_or_null(core.subs, firing.trigger_id);
        return before;
    });
}

// The trigger's prompt from the delivery; none when missing or blank.
std::optional<std::string> trigger_prompt(const Json& delivery) {
    auto prompt = util::as_str(util::pointer(delivery, "/fields/trigger/prompt"));
    // A prompt of only whitespace, such as "  \n", counts as absent; any other prompt is returned
    // untrimmed.
    if (!prompt || util::trim(*prompt).empty()) return std::nullopt;
    return prompt;
}

// trigger::validate runs through run_blocking, so the executor is not stalled while it works. Any
// std::exception it throws becomes a not-started result of kind Other instead of leaving the
// coroutine. On success the path is the program that the fire command runs.
Task<std::expected<std::filesystem::path, TurnResult>> validated(trigger::TriggerRun run) {
    auto job = [run] { return trigger::validate(run); };
    try {
        auto program = co_await util::run_blocking(std::move(job));
        co_return program;
    } catch (const std::exception& error) {
        co_return std::unexpected(resume::not_started(error.what(), TurnFailure::Other));
    }
}

// The session's result and the id its init line reported.
struct Ran {
    TurnResult result;
    std::optional<std::string> session;
};

// run_bounded caps the run at resume_limit(). If the process could not start, its error is read by
// the harness as a start failure and no session id is given. Otherwise the id is taken from the
// init line in stdout.
Ran run_session(const resume::Command& command) {
    const resume::Harness& harness = resume::claude_code();
    const auto output = resume::run_bounded(command, resume_limit());
    if (!output) return Ran{harness.read_result(resume::start_failed(output.error())), std::nullopt};
    return Ran{harness.read_result(*output), trigger::init_session_id(output->stdout)};
}

Task<Ran> ran(resume::Command command) {
    auto job = [command] { return run_session(command); };
    try {
        // An exception from running on the separate thread becomes a not-started result with no
        // session id.
        Ran result = co_await resume::on_own_thread(std::move(job));
        co_return result;
    } catch (const std::exception& error) {
        co_return Ran{resume::not_started(error.what(), TurnFailure::Other), std::nullopt};
    }
}

Task<void> fire(std::shared_ptr<ResidentState> state, TriggerFiring firing) {
    const Before before = read_before(*state, firing);
    const auto handed = hand_items(*state, {firing.item_id}, trigger::kTaker, false);
    // An empty hand-over ends the firing with nothing recorded. The guard in fire_trigger still
    // frees the trigger on return.
    if (handed.empty()) co_return;

    FiredTrigger fired;
    fired.space = firing.space;
    fired.trigger_id = firing.trigger_id;
    fired.item_id = firing.item_id;
    // The name is taken from the handed item's delivery, then from the trigger's record, and falls
    // back to "a trigger".
    fired.name = trigger_name(handed.front(), before.record);
    fired.attempt = before.attempt;
    fired.fired_at = now_ms();

    fired.run = read_run(before.record);
    if (!fired.run) {
        finish_trigger(*state, fired, resume::not_started(std::string(kNoRun), TurnFailure::NotRunnable));
        co_return;
    }
    const auto program = co_await validated(*fired.run);
    if (!program) {
        finish_trigger(*state, fired, program.error());
        co_return;
    }
    // The prompt is checked only after validation, so a trigger missing both a valid program and a
    // prompt reports the validation failure.
    const auto task = trigger_prompt(handed.front());
    if (!task) {
        finish_trigger(*state, fired, resume::not_started(std::string(kNoPrompt), TurnFailure::NotRunnable));
        co_return;
    }

    const trigger::TriggerRun& run = *fired.run;
    // A new id is made here and given to the command. If the run's init line reports a different
    // one, that reported id is kept in its place.
    const std::string session = trigger::uuid_text();
    const std::string prompt =
        trigger::prompt(*task, fired.name, fired.trigger_id, wake::handover_text(handed));
    // The suffix is empty without a model and reads ", model X" with one.
    const std::string model = run.model ? fmt::format(", model {}", *run.model) : std::string();
    util::log_line(fired.space,
                   fmt::format("trigger {} (“{}”) fires: a new Claude Code session {} in {} ({} mode{}), try {}",
                               fired.trigger_id, fired.name, session, run.folder, run.mode, model, fired.attempt));
    const trigger::FiringMark mark{fired.trigger_id, fired.name, session, run.folder, run.mode, run.model,
                                   fired.fired_at};
    // The mark written into the item's log entry lets interrupted_fire recover the session and
    // start time if the resident stops mid-run.
    state->with_state([&](PersistedState& core) { trigger::mark_firing(core.wakelog, fired.item_id, mark, now_ms()); });
    // Saved, so that a resident stopped during the session still knows which session to point the person to.
    save_state(*state);
    changed(*state);

    resume::Command command = trigger::fire_command(run, *program, session, prompt);
    const Ran result = co_await ran(std::move(command));
    // The generated id stays in use when the run reported none, for example when it failed to
    // start.
    fired.session = result.session.value_or(session);
    finish_trigger(*state, fired, result.result);
}

}  // namespace

// The entry is built before fire begins and destroyed on every return path of fire. That frees the
// trigger id so due_triggers_at can pick the trigger again.
Task<void> fire_trigger(std::shared_ptr<ResidentState> state, TriggerFiring firing) {
    TriggerFiringEntry entry(state, firing.trigger_id);
    co_await fire(state, std::move(firing));
}

}  // namespace resident
