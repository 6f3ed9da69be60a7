#pragma once
// Runs the tools of tools/call.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "util/json.h"
#include "util/result.h"

namespace mcp {

struct McpServer;

struct ToolCall {
    std::string name;
    util::Json arguments = util::Json::object();  // always an object
    std::optional<util::Json> progress_token;    // "_meta"."progressToken" when a text or an integer
};

// The tool result; or the failure text, which the caller answers as a
// result with "isError" true.
boost::asio::awaitable<util::Result<util::Json>> call_tool(McpServer& server, ToolCall call);

}  // namespace mcp
