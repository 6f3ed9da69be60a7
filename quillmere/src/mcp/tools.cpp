/*
 * Dispatches a tools/call to the handler of its tool by name, and rewrites one kind of failure.
 * call_tool runs run_tool and passes any result or failure through unchanged, except the local
 * request_too_long failure. For that failure it looks up the called tool's input-schema properties
 * in tool_list and finds the argument, among those the tool reads, whose dumped JSON is longest.
 * It then names that argument in a failure that gives the 1 MiB limit of the Quillmere process.
 */
#include "mcp/tools.h"

#include <fmt/format.h>

#include "local/wire.h"
#include "mcp/server.h"
#include "mcp/service_tools.h"
#include "mcp/tool_list.h"
#include "mcp/trigger_tools.h"
#include "mcp/wait_tools.h"

namespace mcp {

using util::Json;

namespace {

// Names are tested one by one, and wait and subscribe share one handler told apart by its flag. An
// unknown name gives a failure text, which the caller answers as a result with "isError" true.
boost::asio::awaitable<util::Result<Json>> run_tool(McpServer& server, const ToolCall& call) {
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

// The argument of the call that takes the most room, among those its tool
// reads (the schema's properties); none when the call gives none of them.
std::optional<std::string> longest_argument(const ToolCall& call) {
    // tool_list is built afresh here, but only on the oversized-request path. The loop doesn't
    // stop at a match, so if two descriptors shared a name the last one would be used.
    const Json tools = tool_list();
    const Json* properties = nullptr;
    for (const Json& tool : tools) {
        if (util::json_str(tool, "name") == call.name) properties = util::pointer(tool, "/inputSchema/properties");
    }
    // A tool missing from the list, or one whose schema has no properties object, gives none, so
    // the caller keeps the original failure.
    if (!util::is_object(properties)) return std::nullopt;
    std::optional<std::string> longest;
    std::size_t longest_size = 0;
    for (const auto& [key, value] : call.arguments.items()) {
        if (!properties->contains(key)) continue;
        // Size is the length of the dumped value, so a string's quotes and escapes count toward
        // it.
        const std::size_t size = util::dump(value).size();
        // The first read argument always becomes the candidate, even at size 0. A later one
        // replaces it only when strictly larger, so on a tie the earlier key stays.
        if (longest && size <= longest_size) continue;
        longest = key;
        longest_size = size;
    }
    return longest;
}

}  // namespace

boost::asio::awaitable<util::Result<Json>> call_tool(McpServer& server, ToolCall call) {
    util::Result<Json> result = co_await run_tool(server, call);
    // Only the exact request_too_long failure goes on to be explained. Success and every other
    // failure return as they are.
    if (result || result.error() != local::request_too_long) co_return result;
    if (std::optional<std::string> argument = longest_argument(call)) {
        co_return util::fail(fmt::format(
            "The argument `{}` is too long: the Quillmere process takes requests of at most 1 MiB.", *argument));
    }
    // No argument the tool reads was given, so the original failure goes back unchanged.
    co_return result;
}

}  // namespace mcp
