#include "mcp/tools.h"

#include <fmt/format.h>

#include "mcp/server.h"

namespace mcp {

// Stands in for the tools until their work lands: every listed tool fails.
boost::asio::awaitable<util::Result<util::Json>> call_tool(McpServer& /*server*/, ToolCall call) {
    co_return util::fail(fmt::format("{} is not available yet", call.name));
}

}  // namespace mcp
