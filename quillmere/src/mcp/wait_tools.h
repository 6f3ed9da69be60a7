#pragma once
// quillmere_wait and quillmere_subscribe: a wait or a standing subscription
// made through the resident, and the blocking wait in the call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "mcp/tools.h"
#include "util/json.h"
#include "util/result.h"

namespace mcp {

struct McpServer;

// Either tool: `wait` tells which.
boost::asio::awaitable<util::Result<util::Json>> wait_or_subscribe(McpServer& server, const ToolCall& call, bool wait);

// "expires_in" in whole seconds: `amount` (hours or days; `fallback` when
// not a JSON number) capped at `at_most`, times `unit`, rounded half away
// from zero and held within the 64-bit range.
std::int64_t expires_in(const util::Json* amount, double fallback, double at_most, double unit);

// The seconds a blocking wait waits: "timeout_s" when a JSON integer, held
// between 1 (for anything below 2) and 600; else 600.
int block_seconds(const util::Json* timeout);

// The command an agent runs to wait: "{program} wait {id}[ --team {team}]".
std::string wait_label(std::string_view team, std::string_view id);

// How a blocking wait ended.
struct WaitEnd {
    bool timed_out = false;
    util::Result<util::Json> reply = util::Json();  // the reply of op "wait", or why there is none
};

// Holds the wait and waits for it on a connection of its own, for at most
// `seconds`; with a progress token, a progress notification goes out every
// QUILLMERE_MCP_PROGRESS_MS (10 s) meanwhile.
boost::asio::awaitable<WaitEnd> wait_call(McpServer& server, std::string id, int seconds,
                                          std::optional<util::Json> progress_token);

}  // namespace mcp
