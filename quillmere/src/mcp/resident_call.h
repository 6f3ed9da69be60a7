#pragma once
// The MCP server's one connection to the resident, shared by every request.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "util/json.h"
#include "util/result.h"

namespace mcp {

struct McpServer;

inline constexpr std::string_view could_not_reach = "The Quillmere process could not be reached.";

// Sends the op over the server's connection (opened, and the resident
// started, on first need) and returns the reply with its id, whatever its
// "ok". A connection that breaks is dropped and the call made once more on
// a new one; one whose reply does not come within the op's reply limit is
// dropped and the call fails with `local::no_answer`, never sent again. A
// request too long for the resident is not sent (`local::request_too_long`).
// Calls are made one at a time, in the order they came.
boost::asio::awaitable<util::Result<util::Json>> resident_call(McpServer& server, std::string_view op,
                                                               util::Json args);

}  // namespace mcp
