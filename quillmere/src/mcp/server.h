#pragma once
// `quillmere mcp`: the stdio MCP server an agent starts as its child.
// JSON-RPC 2.0, one message per line on standard input and output; every
// tool is carried out by the resident over the local socket.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "local/client.h"
#include "util/async_mutex.h"
#include "util/json.h"

namespace mcp {

// Where reply lines go: each whole line is written under the lock, so lines
// of concurrent requests never interleave.
struct Output {
    explicit Output(int fd) : fd(fd) {}
    util::AsyncMutex lock;
    int fd;
};

// Writes the value as one compact line under the output lock; write errors
// are ignored.
boost::asio::awaitable<void> write_line(Output& output, const util::Json& message);

// What one server process shares between its request tasks.
struct McpServer {
    std::string team;                       // the connection's space
    std::optional<std::string> session_id;  // CLAUDE_CODE_SESSION_ID, else QUILLMERE_SESSION_ID
    std::optional<std::string> folder;      // the current folder at start

    util::AsyncMutex agent_lock;
    util::Json agent;  // {"kind", "version"}: what tool calls say of the caller

    util::AsyncMutex space_lock;
    std::optional<std::string> space_text;  // kept once a status request gave it

    util::AsyncMutex resident_lock;
    std::optional<local::LocalConn> resident;  // the shared connection, opened on first need
    local::StartWith start;                    // the program started when no resident answers

    Output output{1};
};

// A server for the space, its fields read from the environment and the
// current folder now; replies go to `output_fd`.
std::shared_ptr<McpServer> new_server(std::string team, int output_fd = 1);

// Reads standard input on a thread of its own, runs each line as a task of
// its own, and once the input has ended waits for every task; the exit code 0.
boost::asio::awaitable<int> serve(std::string team);

// The task of one input line: writes its reply, if it has one.
boost::asio::awaitable<void> request_task(std::string line, std::shared_ptr<McpServer> server);

// The reply to one input line; none for a notification.
boost::asio::awaitable<std::optional<util::Json>> handle_message(McpServer& server, std::string_view line);

// {"name": "quillmere", "title": "Quillmere", "version": this program's}.
util::Json server_info();

// The success reply; in the per-request mode the result ends with
// "resultType" "complete" and "_meta" naming the server.
util::Json reply(bool per_request, const util::Json& id, util::Json result);

// The sentence naming this connection's space (and the person's others),
// asked of the resident once and kept when it answered.
boost::asio::awaitable<std::string> spaces(McpServer& server);

// The agent record after a client described itself with `client_info`:
// only a "custom" kind takes a name, and a missing version is filled once.
void take_client_identity(util::Json& agent, const util::Json& client_info);

}  // namespace mcp
