#pragma once
// The sentence that names the space a connection or a command is for, and
// the person's other spaces.

#include <string>
#include <string_view>

#include "util/json.h"

namespace mcp {

// `status` is a status report (its "spaces" are read); `for_connection`
// words it for the MCP server, else for the command line's status report.
std::string team_hint(std::string_view team, const util::Json& status, bool for_connection);

}  // namespace mcp
