/*
 * Vets a trigger's request and run before use. check_mode and check_folder screen what an agent
 * asks for. The mode must parse, must not be bypassPermissions, and must rank no higher by
 * mode_rank than the session's own mode. The folder is made absolute, resolved canonically and
 * must be a directory. validate runs when the trigger fires and checks the agent, the folder and
 * that find_claude finds a program, turning each refusal into a not-started TurnResult.
 */
#include "trigger/checks.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "resume/claude_program.h"
#include "resume/permission_mode.h"
#include "util/env.h"
#include "util/text.h"

using resume::PermissionMode;

namespace trigger {

namespace {

// Default and DontAsk share rank 1. The trailing return covers a value outside the listed cases.
int rank_of(PermissionMode mode) {
    switch (mode.value()) {
        case PermissionMode::Value::Plan: return 0;
        case PermissionMode::Value::Default:
        case PermissionMode::Value::DontAsk: return 1;
        case PermissionMode::Value::AcceptEdits: return 2;
        case PermissionMode::Value::Auto: return 3;
        case PermissionMode::Value::BypassPermissions: return 4;
    }
    return 1;
}

// The folder text made absolute, before it is resolved.
std::filesystem::path absolute_form(const std::string& folder, std::string_view current) {
    if (folder.starts_with('/')) return folder;
    if (folder.starts_with('~')) {
        // Skips every leading tilde and then any slashes after them, so "~/code" and "~~//code"
        // both give "code" under HOME, and a bare "~" gives HOME itself. Text such as "~x/y" also
        // lands under HOME, as "x/y".
        const auto rest_at = folder.find_first_not_of('/', folder.find_first_not_of('~'));
        const std::string rest = rest_at == std::string::npos ? std::string() : folder.substr(rest_at);
        const auto home = util::env_var("HOME");
        // Without HOME the remainder stays relative, so canonical resolves it against the
        // process's working folder.
        return home ? std::filesystem::path(*home) / rest : std::filesystem::path(rest);
    }
    return std::filesystem::path(current) / folder;
}

}  // namespace

int mode_rank(std::string_view mode) {
    // A name that does not parse ranks as default, and so does a session mode that does not parse.
    return rank_of(PermissionMode::parse(mode).value_or(PermissionMode::Value::Default));
}

util::Result<std::string> check_mode(std::optional<std::string_view> requested, std::string_view session_mode) {
    PermissionMode mode = PermissionMode::Value::Default;
    // An absent or blank request keeps the default mode.
    if (requested && !util::trim(*requested).empty()) {
        const auto parsed = PermissionMode::parse(*requested);
        if (!parsed) {
            return util::fail(
                fmt::format("`{}` isn't a permission mode (plan, default, dontAsk, acceptEdits, auto).", *requested));
        }
        if (parsed->value() == PermissionMode::Value::BypassPermissions) {
            return util::fail(
                "An agent can't make a trigger that bypasses permissions: only the person can choose that — in the "
                "Quillmere app, or with `quillmere trigger create … --mode bypassPermissions` typed on a terminal.");
        }
        mode = *parsed;
    }
    // A session in acceptEdits (rank 2) asking for auto (rank 3) is refused, while asking for plan
    // (rank 0) passes. Equal ranks pass.
    if (mode_rank(session_mode) < rank_of(mode)) {
        return util::fail(fmt::format(
            "A trigger made by an agent runs at most in the mode of the session that made it ({}); {} is more than "
            "that. Ask for {} or less, or ask the person to make it in the Quillmere app.",
            session_mode, mode.name(), session_mode));
    }
    return std::string(mode.name());
}

util::Result<std::string> check_folder(std::optional<std::string_view> folder, std::string_view current) {
    std::string given = folder ? util::trim(*folder) : std::string();
    // An absent or blank folder falls back to the current folder.
    if (given.empty()) given = std::string(current);
    const std::filesystem::path absolute = absolute_form(given, current);

    std::error_code error;
    // canonical fails when the path does not exist, and otherwise resolves symbolic links and dot
    // segments.
    const std::filesystem::path canonical = std::filesystem::canonical(absolute, error);
    if (error) {
        return util::fail(fmt::format("The folder {} isn't on this computer.", util::lossy_utf8(absolute.native())));
    }
    const std::string text = util::lossy_utf8(canonical.native());
    // Catches a path that exists but is a file.
    if (!std::filesystem::is_directory(canonical, error)) return util::fail(fmt::format("{} isn't a folder.", text));
    return text;
}

std::expected<std::filesystem::path, resume::TurnResult> validate(const TriggerRun& run) {
    using resume::TurnFailure;
    if (run.agent != "claude-code") {
        return std::unexpected(resume::not_started(
            fmt::format("Quillmere starts only Claude Code sessions (this trigger names {})", run.agent),
            TurnFailure::NotRunnable));
    }
    std::error_code error;
    if (!std::filesystem::is_directory(run.folder, error)) {
        return std::unexpected(resume::not_started(
            fmt::format("the folder {} isn't on this computer", run.folder), TurnFailure::NotRunnable));
    }
    // The remembered program is passed to find_claude as a hint alongside the run's search path.
    const auto remembered = run.claude ? std::optional<std::filesystem::path>(*run.claude) : std::nullopt;
    auto program = resume::find_claude(run.path, remembered);
    if (!program) {
        return std::unexpected(
            resume::not_started(std::string(resume::kClaudeNotFound), TurnFailure::NotFound));
    }
    return std::move(*program);
}

}  // namespace trigger
