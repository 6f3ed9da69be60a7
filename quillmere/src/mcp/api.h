#pragma once
// The team's data at the service, reached through the resident's op "api"
// (the server itself holds no token).

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "util/json.h"
#include "util/result.h"

namespace mcp {

struct McpServer;

struct ApiAnswer {
    unsigned status = 0;  // the service's status, 0 when the reply had none
    util::Json body;      // null when the reply had none
};

// Sends {"team", "method", "path", "body": null}; a refusal of the resident
// is its "message" (the empty text without one).
boost::asio::awaitable<util::Result<ApiAnswer>> api(McpServer& server, std::string_view method, std::string path);

}  // namespace mcp
