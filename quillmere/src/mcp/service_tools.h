#pragma once
// The tools that read or change the team's data at the service through op
// "api": quillmere_sources, quillmere_event_types, quillmere_list,
// quillmere_cancel and quillmere_events.

#include <boost/asio/awaitable.hpp>

#include "mcp/tools.h"
#include "util/json.h"
#include "util/result.h"

namespace mcp {

struct McpServer;

using ToolAnswer = boost::asio::awaitable<util::Result<util::Json>>;

ToolAnswer sources_tool(McpServer& server, const ToolCall& call);
ToolAnswer event_types_tool(McpServer& server, const ToolCall& call);
ToolAnswer list_tool(McpServer& server, const ToolCall& call);
ToolAnswer cancel_tool(McpServer& server, const ToolCall& call);
ToolAnswer events_tool(McpServer& server, const ToolCall& call);

// The path of quillmere_events: "/events?limit={1…100, 20 by default}[&source=…]".
std::string events_path(const util::Json& arguments);

}  // namespace mcp
