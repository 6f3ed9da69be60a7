#pragma once
// The commands of the command table (command_table.h), one function each. A
// command gets the words after the command word, parsed, and gives the exit
// code.
//
// The commands whose work lives in another module have a file of their own
// here that calls that module: ensure_resident_command.cpp, hook_command.cpp,
// hooks_command.cpp, login_command.cpp, daemon_command.cpp,
// trigger_commands.cpp and mcp_command.cpp.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/args.h"
#include "main/command_table.h"
#include "oauth/token_response.h"
#include "util/json.h"

namespace main {

// Sign-in, status and log.
Command login_command(const ParsedArgs& args);
// What `quillmere login` prints once the resident has every granted space.
std::string signed_in_text(const std::vector<oauth::SpaceTokens>& spaces, const std::string& install);
Command logout_command(const ParsedArgs& args);
Command status_command(const ParsedArgs& args);
std::optional<int> status_quick(const ParsedArgs& args);
// Leaves out of a status reply, as it is read, what status_report does not show.
util::Json::parser_callback_t status_report_members();
Command log_command(const ParsedArgs& args);
// The text report of a status reply, as `quillmere status` prints it.
std::string status_report(const util::Json& status);

// Resident control and the other small commands.
Command stop_command(const ParsedArgs& args);
Command pause_command(bool paused);
Command courier_command(const ParsedArgs& args);
Command test_command(const ParsedArgs& args);
Command cancel_command(const ParsedArgs& args);
Command types_command(const ParsedArgs& args);

// Waits and standing subscriptions.
Command wait_command(const ParsedArgs& args);
Command subscribe_command(const ParsedArgs& args);

// Keeps or replaces the running resident for the menu bar application
// (--exact: only this very program).
Command ensure_resident_command(const ParsedArgs& args);
// Claude Code's hook; its word should be "stop" or "prompt" (anything else is
// a usage error).
Command hook_command(const ParsedArgs& args);
// Installs (or removes) the two hooks in Claude Code's settings.
Command hooks_command(const ParsedArgs& args);

// Runs --exec once per wake the resident hands it.
Command listen_command(const ParsedArgs& args);
Command trigger_command(const ParsedArgs& args);
// The launchd agent or systemd user unit that starts the resident at login.
Command daemon_command(const ParsedArgs& args);
// The MCP server for the space of --team, on standard input and output.
Command mcp_command(const ParsedArgs& args);

}  // namespace main
