#pragma once
// The trigger tools, through the resident's trigger ops:
// quillmere_trigger_create, quillmere_trigger_list, quillmere_trigger_cancel.

#include "mcp/service_tools.h"

namespace mcp {

ToolAnswer trigger_create_tool(McpServer& server, const ToolCall& call);
ToolAnswer trigger_list_tool(McpServer& server, const ToolCall& call);
ToolAnswer trigger_cancel_tool(McpServer& server, const ToolCall& call);

}  // namespace mcp
