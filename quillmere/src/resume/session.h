#pragma once
// The description of the caller's Claude Code session that commands and MCP
// tools send with the requests they make inside one.

#include <optional>
#include <string_view>

#include "util/json.h"

namespace resume {

// {"agent": "claude-code", "configDir", "claude", "path", "claim"} for a
// caller inside a Claude Code session (CLAUDE_CODE_SESSION_ID set), none
// otherwise. "claim" is the canonical name of the claimed mode when it
// parses, else null. The caller adds the session id itself.
std::optional<util::Json> current_session(std::optional<std::string_view> claimed_mode);

}  // namespace resume
