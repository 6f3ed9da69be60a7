#include "mcp/resident_call.h"

#include "local/client.h"
#include "mcp/server.h"

namespace mcp {

namespace asio = boost::asio;
using util::Json;

asio::awaitable<util::Result<Json>> resident_call(McpServer& server, std::string_view op, Json args) {
    util::AsyncMutex::Guard held = co_await server.resident_lock.lock();
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!server.resident) {
            util::Result<local::LocalConn> opened = co_await local::connect_or_start(server.start);
            if (!opened) co_return util::fail(std::move(opened.error()));
            server.resident.emplace(std::move(*opened));
        }
        // Replies are matched by id: stray lines are passed over.
        util::Result<Json> reply = co_await local::call_raw(*server.resident, op, args);
        if (reply) co_return std::move(*reply);
        // Nothing was sent, and the connection is as it was.
        if (reply.error() == local::request_too_long) co_return reply;
        server.resident.reset();
        // The resident may still be making the request: it is never made twice.
        if (reply.error() == local::no_answer) co_return reply;
    }
    co_return util::fail(std::string(could_not_reach));
}

}  // namespace mcp
