#include "mcp/tools.h"

#include <fmt/format.h>

#include "mcp/server.h"
#include "mcp/service_tools.h"
#include "mcp/trigger_tools.h"
#include "mcp/wait_tools.h"

namespace mcp {

boost::asio::awaitable<util::Result<util::Json>> call_tool(McpServer& server, ToolCall call) {
    const std::string& name = call.name;
    if (name == "quillmere_sources") co_return co_await sources_tool(server, call);
    if (name == "quillmere_event_types") co_return co_await event_types_tool(server, call);
    if (name == "quillmere_wait") co_return co_await wait_or_subscribe(server, call, true);
    if (name == "quillmere_subscribe") co_return co_await wait_or_subscribe(server, call, false);
    if (name == "quillmere_list") co_return co_await list_tool(server, call);
    if (name == "quillmere_cancel") co_return co_await cancel_tool(server, call);
    if (name == "quillmere_events") co_return co_await events_tool(server, call);
    if (name == "quillmere_trigger_create") co_return co_await trigger_create_tool(server, call);
    if (name == "quillmere_trigger_list") co_return co_await trigger_list_tool(server, call);
    if (name == "quillmere_trigger_cancel") co_return co_await trigger_cancel_tool(server, call);
    co_return util::fail(fmt::format("Unknown tool: {}", name));
}

}  // namespace mcp
