#pragma once
// The one-line description of a trigger record, as the trigger lists of the
// MCP server and of the command line show it.

#include <string>

#include "util/json.h"

namespace mcp {

// "{id} · “{name}” · {once | each time} · {state}[ ({paused reason})] · when
// {conditions} · {where it runs} · {last fire} · until {expiry}"; a missing
// or mistyped field gives its fixed fallback, never a failure.
std::string describe_trigger(const util::Json& trigger);

}  // namespace mcp
