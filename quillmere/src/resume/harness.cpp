/*
 * Implements ClaudeCode, the Harness for Claude Code. Each operation that runs `claude` first
 * locates the program through find_claude, using the session's path and its remembered claude. It
 * then builds a Command whose environment comes from the session's recorded config dir.
 * find_live_session runs the agents listing under a time bound and leaves the verdict to
 * judge_listing. resume_command checks that the transcript still exists before it builds the turn
 * arguments, while result reading and the courier are handed to read_turn_result and run_courier.
 */
#include "resume/harness.h"

#include <fmt/format.h>

#include "resume/claude_args.h"
#include "resume/claude_env.h"
#include "resume/claude_program.h"
#include "resume/permission_mode.h"
#include "resume/transcripts.h"
#include "util/text.h"

namespace resume {

namespace {

// The agents listing run is bounded by this; a run that reports timed_out is judged Unknown.
constexpr std::chrono::seconds kListingLimit{20};

std::optional<std::filesystem::path> program_of(const ResumeView& session) {
    return find_claude(session.path, session.remembered_claude());
}

}  // namespace

// As a function-local static, it is built once on the first call with thread-safe initialization,
// and every caller shares it.
const Harness& claude_code() {
    static const ClaudeCode harness;
    return harness;
}

// Every other field keeps its default, so read_result sees only the error of a child that never
// ran.
ChildOutput start_failed(std::string error) {
    ChildOutput output;
    output.error = std::move(error);
    return output;
}

LiveSession ClaudeCode::find_live_session(const ResumeView& session, const std::vector<std::uint32_t>& ignore) const {
    const auto program = program_of(session);
    if (!program) return LiveSession{LiveSession::Unknown{std::string(kClaudeNotFound)}};
    std::error_code ec;
    Command command;
    command.program = *program;
    command.args = agents_args();
    // If the session folder is gone or can't be checked, the root is used instead so the listing
    // can still start; the error_code overload keeps that check from throwing.
    command.folder = std::filesystem::is_directory(session.folder, ec) ? session.folder : "/";
    command.env = claude_env(session.recorded_config_dir(), session.path, *program);
    return judge_listing(run_bounded(command, kListingLimit), session.session, ignore);
}

std::expected<Command, TurnResult> ClaudeCode::resume_command(const ResumeView& session, std::string_view mode,
                                                              std::string_view prompt) const {
    const auto program = program_of(session);
    // When no program is found, the caller gets a not-started TurnResult marked NotFound rather
    // than an exception.
    if (!program) return std::unexpected(not_started(std::string(kClaudeNotFound), TurnFailure::NotFound));
    const auto config_folder = session.config_folder();
    // Resuming needs the transcript under the config folder, so its absence is reported as
    // SessionGone before any child is started.
    if (!find_transcript(config_folder, session.session)) {
        return std::unexpected(not_started(
            fmt::format("the session's transcript is gone from {}", (config_folder / "projects").string()),
            TurnFailure::SessionGone));
    }
    TurnArgs turn;
    turn.session_id = session.session;
    // Text that names no mode falls back to default rather than failing. For example,
    // "acceptEdits" gives AcceptEdits, but "AcceptEdits" (case matters) gives Default.
    turn.mode = PermissionMode::parse(mode).value_or(PermissionMode::Value::Default);
    turn.prompt = std::string(prompt);
    Command command;
    command.program = *program;
    command.args = turn_args(turn);
    command.folder = session.folder;
    command.env = claude_env(session.recorded_config_dir(), session.path, *program);
    return command;
}

TurnResult ClaudeCode::read_result(const ChildOutput& output) const { return read_turn_result(output); }

std::string ClaudeCode::resume_hint(const ResumeView& session) const {
    // Only a session with a recorded config dir gets the CLAUDE_CONFIG_DIR prefix, whose trailing
    // space runs it straight into `claude`.
    const std::string config =
        session.config_dir ? fmt::format("CLAUDE_CONFIG_DIR={} ", util::shell_quote(*session.config_dir)) : "";
    // The id is quoted too: the line is pasted into a shell, and ids come
    // from agents.
    return fmt::format("cd {} && {}claude --resume {}", util::shell_quote(session.folder), config,
                       util::shell_quote(session.session));
}

std::string ClaudeCode::resume_mode(std::string_view mode) const {
    const auto parsed = PermissionMode::parse(mode);
    // Only bypassPermissions carries over to the courier. Every other mode, and text naming none,
    // yields "default"; for example, "plan" gives "default".
    return parsed && parsed->value() == PermissionMode::Value::BypassPermissions ? "bypassPermissions" : "default";
}

CourierOutcome ClaudeCode::courier(const CourierRequest& request) const { return run_courier(request); }

}  // namespace resume
