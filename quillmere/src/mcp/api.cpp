/*
 * Asks the resident, over the shared connection that resident_call keeps, to make a service
 * request for the server's team with no body. It then turns the reply into a status and a body, or
 * into a failure.
 */
#include "mcp/api.h"

#include "mcp/resident_call.h"
#include "mcp/server.h"

namespace mcp {

using util::Json;

boost::asio::awaitable<util::Result<ApiAnswer>> api(McpServer& server, std::string_view method, std::string path) {
    Json request = {{"team", server.team}, {"method", method}, {"path", std::move(path)}, {"body", nullptr}};
    util::Result<Json> reply = co_await resident_call(server, "api", std::move(request));
    if (!reply) co_return util::fail(std::move(reply.error()));
    // A reply that arrives but whose "ok" is not true fails with its "message", or with the empty
    // text when that is missing or not text.
    if (!util::json_true(*reply, "ok")) co_return util::fail(util::json_str(*reply, "message"));
    ApiAnswer answer;
    // Only the low 16 bits of a whole number count.
    answer.status = static_cast<unsigned>(util::as_u64(util::field(*reply, "status")).value_or(0) & 0xffff);
    if (const Json* body = util::field(*reply, "body")) answer.body = *body;
    co_return answer;
}

}  // namespace mcp
