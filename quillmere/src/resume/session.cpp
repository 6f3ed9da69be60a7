/*
 * Builds the JSON description of the calling Claude Code session from the process environment. It
 * checks that the session id variable is set, looks up the `claude` program along the process
 * path, parses the claimed mode, and stores each field as text or as null.
 */
#include "resume/session.h"

#include <cstdlib>
#include <string>

#include "resume/claude_env.h"
#include "resume/claude_program.h"
#include "resume/permission_mode.h"
#include "util/env.h"
#include "util/records.h"
#include "util/text.h"

using util::Json;

namespace resume {

namespace {

// The variable as it is (untrimmed) when set, not empty and valid UTF-8.
std::optional<std::string> raw_env(const char* name) {
    const char* value = std::getenv(name);
    // An empty or non-UTF-8 CLAUDE_CONFIG_DIR is treated as unset, so "configDir" becomes null.
    if (value == nullptr || *value == '\0' || !util::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

}  // namespace

std::optional<Json> current_session(std::optional<std::string_view> claimed_mode) {
    if (!util::env_var("CLAUDE_CODE_SESSION_ID")) return std::nullopt;
    const auto path = process_path();
    std::optional<std::string> claude;
    if (auto found = find_claude(path ? std::optional<std::string_view>(*path) : std::nullopt, std::nullopt))
        claude = util::lossy_utf8(found->string());
    std::optional<PermissionMode> claim;
    // A claim that does not parse leaves `claim` empty, so the field is null, the same as no
    // claim.
    if (claimed_mode) claim = PermissionMode::parse(*claimed_mode);

    Json session = Json::object();
    session["agent"] = "claude-code";
    session["configDir"] = util::text_or_null(raw_env("CLAUDE_CONFIG_DIR"));
    session["claude"] = util::text_or_null(claude);
    session["path"] = util::text_or_null(path);
    session["claim"] = claim ? Json(std::string(claim->name())) : Json();
    return session;
}

}  // namespace resume
