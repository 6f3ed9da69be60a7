#pragma once
// The checks a trigger's request passes before the service is asked (the
// permission mode an agent may give it, and its folder), and the one a
// firing passes before it starts a session.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "resume/turn_result.h"
#include "trigger/run.h"
#include "util/result.h"

namespace trigger {

// The rank of a mode for capping an agent's trigger: plan 0, default and
// dontAsk 1, acceptEdits 2, auto 3, bypassPermissions 4; a name that does
// not parse ranks as default.
int mode_rank(std::string_view mode);

// The mode an agent whose session runs in `session_mode` may give its
// trigger (the canonical name; "default" when none or a blank is asked
// for), or the refusal's sentence: an unknown name, bypassPermissions, or a
// mode that ranks above the session's own.
util::Result<std::string> check_mode(std::optional<std::string_view> requested, std::string_view session_mode);

// The folder a trigger's sessions run in, as the command line and the MCP
// server send it: the given text trimmed (the current folder when absent or
// blank), "~" joined onto HOME, a relative path onto the current folder,
// then resolved to its canonical form; or why it cannot be used.
util::Result<std::string> check_folder(std::optional<std::string_view> folder, std::string_view current);

// Whether the run can start a session here: the `claude` program to start,
// or the failure of a session that never started (NotRunnable for another
// agent or a missing folder, NotFound without `claude`). Reads the disk.
std::expected<std::filesystem::path, resume::TurnResult> validate(const TriggerRun& run);

}  // namespace trigger
