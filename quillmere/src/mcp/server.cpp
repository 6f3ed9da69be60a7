/*
 * Runs the MCP server over standard input and output as JSON-RPC, one message per line. serve
 * builds the shared McpServer and starts a thread that reads lines and spawns one task per line on
 * a new strand. It then waits until the input has ended and every spawned task has finished. Each
 * request task parses its message, records the client's identity, dispatches on the method and
 * writes the answer through write_line, whose lock keeps each line whole. A request either follows
 * the session versions set up by initialize or carries a per-request version in _meta, and reply
 * adds the extra result fields of that mode.
 */
#include "mcp/server.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "mcp/instructions.h"
#include "mcp/resident_call.h"
#include "mcp/results.h"
#include "mcp/team_hint.h"
#include "mcp/tool_list.h"
#include "mcp/tools.h"
#include "util/blocking.h"
#include "util/build_config.h"
#include "util/doorbell.h"
#include "util/env.h"
#include "util/records.h"
#include "util/tasks.h"
#include "util/text.h"
#include "util/threads.h"

namespace mcp {

namespace asio = boost::asio;
using util::Json;

namespace {

// The only version a request's _meta may name; naming it switches the reply to per-request form.
constexpr std::string_view per_request_version = "2026-07-28";
// One hour, offered as the cache lifetime of discovery and of tool lists in per-request mode.
constexpr std::int64_t list_ttl_ms = 3600000;

// A JSON-RPC error message; "data" is added only when it is given.
Json error_reply(const Json& id, int code, std::string message, std::optional<Json> data = std::nullopt) {
    Json error = {{"code", code}, {"message", std::move(message)}};
    if (data) error["data"] = std::move(*data);
    return {{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(error)}};
}

// Loops because write may take only part of the text. EINTR is retried, while an error or a
// zero-byte write abandons the rest of the line without a report.
void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// The longest line read as one message, without its "\n" or "\r\n".
constexpr std::size_t line_limit = 8 * 1024 * 1024;

// Sent with a null id because the line is never parsed; -32600 is JSON-RPC's code for an invalid
// request.
Json too_long_reply() {
    return error_reply(nullptr, -32600,
                       "The message is longer than 8 MiB, the most this server reads in one line; it was skipped.");
}

// The length of the line that starts at `from` and ends before `end`,
// without a final "\r": a line may end in "\n" or "\r\n".
std::size_t line_length(const std::string& buffer, std::size_t from, std::size_t end) {
    // For example, for "ab\r\n" with from 0 and end 3, the length is 2; when end equals from it is
    // 0.
    return end > from && buffer[end - 1] == '\r' ? end - from - 1 : end - from;
}

// Reads the input line by line and hands each line that holds more than
// white space to `take`. A line longer than `line_limit` is never held: it is
// passed over as it comes in, and `too_long` is called once for it. Ends at
// the end of input, on a read error and at a line that is not UTF-8.
void read_lines(int fd, const std::function<void(std::string)>& take, const std::function<void()>& too_long) {
    std::string buffer;
    std::size_t start = 0;    // where the current line begins
    std::size_t scanned = 0;  // bytes before this hold no "\n" after `start`
    bool skipping = false;    // the current line went past the limit: its bytes are dropped
    char chunk[65536];
    // False when the input ends here.
    auto handle = [&](std::string line) {
        // A line that is not valid UTF-8 stops all reading, not just that line.
        if (!util::is_valid_utf8(line)) return false;
        // Blank lines are dropped, but take receives the untrimmed line.
        if (!util::trim(line).empty()) take(std::move(line));
        return true;
    };
    while (true) {
        // Searching from `scanned` avoids searching again bytes already known to hold no newline.
        const std::size_t end = buffer.find('\n', scanned);
        if (end != std::string::npos) {
            const std::size_t from = start;
            // Both move past the newline before any branch continues, so the next search starts at
            // the following line.
            start = scanned = end + 1;
            // The end of a line already answered as too long.
            if (std::exchange(skipping, false)) continue;
            // The limit is checked before copying, so a long line that arrived whole is reported
            // without being copied.
            if (line_length(buffer, from, end) > line_limit) {
                too_long();
                continue;
            }
            std::string line = buffer.substr(from, end - from);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!handle(std::move(line))) return;
            continue;
        }
        // A partial line already past the limit is reported here, once; its later bytes are then
        // dropped up to its newline.
        if (!skipping && line_length(buffer, start, buffer.size()) > line_limit) {
            too_long();
            skipping = true;
        }
        if (skipping) {
            // While skipping, all the buffered bytes belong to the long line and are thrown away;
            // otherwise only the lines already handled, before `start`, are removed.
            buffer.clear();
        } else {
            buffer.erase(0, start);
        }
        start = 0;
        // Every byte left has already been searched, so the next search begins at the new data.
        scanned = buffer.size();
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // After an interrupted read, the loop finds no newline in the bytes it holds and simply
        // reads again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        // At the end of input, an unterminated last line is judged against the limit by its whole
        // length.
        if (n == 0) {
            // A last line without "\n" keeps a final "\r", which counts
            // towards the limit like the rest of its text.
            if (buffer.size() > line_limit) too_long();
            else if (!buffer.empty()) handle(std::move(buffer));
            return;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

// The task that answers a line without handling it.
asio::awaitable<void> write_reply(Json reply, std::shared_ptr<McpServer> server) {
    // The shared pointer parameter keeps the server alive until the write has finished.
    co_await write_line(server->output, reply);
}

// The request tasks started so far, and whether the input has ended.
struct Tasks {
    // The reader raises the count before each co_spawn and the completion handler lowers it, so
    // the count cannot read zero while a task is pending.
    std::atomic<int> running{0};
    std::atomic<bool> input_ended{false};
    util::Doorbell changed;
};

// Only a string or integer progressToken is taken; any other type, or none, gives none.
std::optional<Json> progress_token_of(const Json* meta) {
    const Json* token = meta == nullptr ? nullptr : util::field(*meta, "progressToken");
    if (token == nullptr) return std::nullopt;
    if (token->is_string() || token->is_number_integer()) return *token;
    return std::nullopt;
}

asio::awaitable<Json> tools_call(McpServer& server, bool per_request, const Json& id, const Json& params) {
    ToolCall call;
    call.name = util::json_str(params, "name");
    // The name is checked against the tool list before the call, so an unknown tool is a JSON-RPC
    // error rather than a tool result.
    if (!find_by_name(tool_list(), call.name)) {
        co_return error_reply(id, -32602, fmt::format("Unknown tool: {}", call.name));
    }
    // Arguments are taken only when they are an object; anything else leaves ToolCall's default.
    if (const Json* arguments = util::field(params, "arguments"); util::is_object(arguments)) call.arguments = *arguments;
    call.progress_token = progress_token_of(util::field(params, "_meta"));
    util::Result<Json> result = co_await call_tool(server, std::move(call));
    // A failing tool becomes an ordinary result with "isError" set, not a JSON-RPC error, so the
    // agent reads its text.
    Json answer = result ? std::move(*result) : text_result(std::move(result.error()), true);
    co_return reply(per_request, id, std::move(answer));
}

asio::awaitable<Json> initialize(McpServer& server, bool per_request, const Json& id, const Json& params) {
    // A per-request message cannot initialize, so it is refused with -32601, JSON-RPC's code for a
    // method not found.
    if (per_request) {
        co_return error_reply(id, -32601, fmt::format("initialize is not part of {}", per_request_version));
    }
    std::string version = util::json_str(params, "protocolVersion");
    // A missing or unknown requested version is answered with 2025-11-25 rather than refused.
    if (version != "2025-11-25" && version != "2025-06-18" && version != "2025-03-26") version = "2025-11-25";
    const std::string hint = co_await spaces(server);
    Json result = {{"protocolVersion", version},
                   {"capabilities", {{"tools", {{"listChanged", false}}}}},
                   {"serverInfo", server_info()},
                   {"instructions", instructions(server.team, hint)}};
    co_return reply(per_request, id, std::move(result));
}

asio::awaitable<Json> discover(McpServer& server, const Json& id) {
    const std::string hint = co_await spaces(server);
    // Lists the per-request version first, then the three session versions that initialize
    // accepts.
    Json result = {{"supportedVersions", Json::array({per_request_version, "2025-11-25", "2025-06-18", "2025-03-26"})},
                   {"capabilities", {{"tools", Json::object()}}},
                   {"instructions", instructions(server.team, hint)},
                   {"ttlMs", list_ttl_ms},
                   {"cacheScope", "public"}};
    // Always per-request, matching handle_message, which sets per_request for this method.
    co_return reply(true, id, std::move(result));
}

Json tools_list(bool per_request, const Json& id) {
    Json result = {{"tools", tool_list()}};
    if (per_request) {
        result["ttlMs"] = list_ttl_ms;
        result["cacheScope"] = "public";
    }
    return reply(per_request, id, std::move(result));
}

}  // namespace

asio::awaitable<void> write_line(Output& output, const Json& message) {
    // Serialized before the lock is taken, so the lock covers only the write itself.
    std::string line = util::dump(message) + "\n";
    util::AsyncMutex::Guard held = co_await output.lock.lock();
    // The reader may be slow: the write waits on the blocking pool.
    const int fd = output.fd;
    // line is captured by reference; the coroutine frame keeps it alive until run_blocking
    // completes.
    co_await util::run_blocking([fd, &line] { write_all(fd, line); });
}

std::shared_ptr<McpServer> new_server(std::string team, int output_fd) {
    auto server = std::make_shared<McpServer>();
    server->team = std::move(team);
    const std::optional<std::string> claude_session = util::env_var("CLAUDE_CODE_SESSION_ID");
    // Claude Code's session id wins; QUILLMERE_SESSION_ID is used only when it is unset.
    server->session_id = claude_session ? claude_session : util::env_var("QUILLMERE_SESSION_ID");
    server->folder = current_folder(std::nullopt);
    // Either the session id or CLAUDECODE marks a Claude Code client; otherwise the kind stays
    // "custom" until the client names itself.
    const bool in_claude_code = claude_session || util::env_var("CLAUDECODE");
    const std::optional<std::string> version = util::env_var("CLAUDE_CODE_VERSION");
    server->agent = {{"kind", in_claude_code ? "claude-code" : "custom"},
                     {"version", util::text_or_null(version)}};
    server->output.fd = output_fd;
    return server;
}

asio::awaitable<int> serve(std::string team) {
    std::shared_ptr<McpServer> server = new_server(std::move(team));
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto tasks = std::make_shared<Tasks>();
    // A thread of its own: a regular file on standard input cannot be watched
    // by epoll, and a blocking read never holds up the task threads.
    util::start_thread("standard input reader", [server, tasks, executor] {
        // Each task gets a strand of its own, so requests are answered concurrently and their
        // replies may come out of order.
        auto spawn = [&](asio::awaitable<void> task) {
            tasks->running.fetch_add(1);
            // Whether the task ends normally or by an exception, the count drops and the waiting
            // loop is woken.
            asio::co_spawn(util::new_strand(executor), std::move(task), [tasks](std::exception_ptr) {
                tasks->running.fetch_sub(1);
                tasks->changed.ring();
            });
        };
        read_lines(
            0, [&](std::string line) { spawn(request_task(std::move(line), server)); },
            [&] { spawn(write_reply(too_long_reply(), server)); });
        // Set before the ring, so the woken loop sees that the input has ended.
        tasks->input_ended = true;
        tasks->changed.ring();
    }).detach();
    while (!tasks->input_ended || tasks->running.load() > 0) co_await tasks->changed.wait();
    co_return 0;
}

asio::awaitable<void> request_task(std::string line, std::shared_ptr<McpServer> server) {
    std::optional<Json> answer = co_await handle_message(*server, line);
    // No answer means the message was a notification, so nothing is written.
    if (!answer) co_return;
    co_await write_line(server->output, *answer);
}

asio::awaitable<std::optional<Json>> handle_message(McpServer& server, std::string_view line) {
    std::optional<Json> message = util::parse_json(line);
    // An unparsable line gets a parse error with a null id, since its id cannot be known.
    if (!message) co_return error_reply(nullptr, -32700, "Parse error");

    const Json* id_field = util::field(*message, "id");
    // A missing or null id marks a notification.
    const bool notification = id_field == nullptr || id_field->is_null();
    const Json id = notification ? Json() : *id_field;
    const std::string method = util::json_str(*message, "method");
    const Json* params_field = util::field(*message, "params");
    // Absent params read as an empty object, so the field lookups below work on any message.
    const Json params = params_field != nullptr ? *params_field : Json::object();
    const Json* meta = util::field(params, "_meta");

    const std::optional<std::string> asked_version =
        util::as_str(meta == nullptr ? nullptr : util::field(*meta, "io.modelcontextprotocol/protocolVersion"));
    // Notifications stop here, before the version check and the identity update, and are never
    // answered.
    if (notification) co_return std::nullopt;
    const bool per_request = asked_version.has_value() || method == "server/discover";
    // A _meta version other than per_request_version is refused with the supported list; for
    // example, asking for 2025-11-25 there gives -32022.
    if (asked_version && *asked_version != per_request_version) {
        Json data = {{"supported", Json::array({per_request_version})}, {"requested", *asked_version}};
        co_return error_reply(id, -32022, "Unsupported protocol version", std::move(data));
    }

    const Json* client_info = meta == nullptr ? nullptr : util::field(*meta, "io.modelcontextprotocol/clientInfo");
    // Identity given in _meta wins over the clientInfo that initialize carries in params.
    if (client_info == nullptr) client_info = util::field(params, "clientInfo");
    if (client_info != nullptr) {
        // The lock orders the updates to the agent record made by concurrent request tasks.
        util::AsyncMutex::Guard held = co_await server.agent_lock.lock();
        take_client_identity(server.agent, *client_info);
    }

    if (method == "initialize") co_return co_await initialize(server, per_request, id, params);
    if (method == "server/discover") co_return co_await discover(server, id);
    if (method == "tools/list") co_return tools_list(per_request, id);
    if (method == "tools/call") co_return co_await tools_call(server, per_request, id, params);
    if (method == "ping") co_return reply(per_request, id, Json::object());
    co_return error_reply(id, -32601, fmt::format("Method not found: {}", method));
}

Json server_info() { return {{"name", "quillmere"}, {"title", "Quillmere"}, {"version", util::build::version}}; }

Json reply(bool per_request, const Json& id, Json result) {
    if (per_request) {
        // Per-request replies carry resultType "complete" and the server's info inside the
        // result's _meta.
        util::set_key(result, "resultType", "complete");
        util::set_key(result, "_meta", Json{{"io.modelcontextprotocol/serverInfo", server_info()}});
    }
    return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

asio::awaitable<std::string> spaces(McpServer& server) {
    // Held across the resident call, so concurrent first requests wait and then reuse the stored
    // text instead of asking again.
    util::AsyncMutex::Guard held = co_await server.space_lock.lock();
    if (server.space_text) co_return *server.space_text;
    util::Result<Json> status = co_await resident_call(server, "status", Json::object());
    // Only a status that holds "spaces" is kept; a failed call or one without them falls through.
    if (status && util::field(*status, "spaces") != nullptr) {
        server.space_text = team_hint(server.team, *status, true);
        co_return *server.space_text;
    }
    // Not kept: the next request asks the resident again.
    const Json own_space = {{"spaces", Json::array({Json{{"space", server.team}}})}};
    co_return team_hint(server.team, own_space, true);
}

void take_client_identity(Json& agent, const Json& client_info) {
    // Only a client still recorded as "custom" is renamed, so a Claude Code kind set from the
    // environment stays.
    if (util::as_str(util::field(agent, "kind")) != "custom") return;
    std::string name = util::slug(util::to_lower(util::json_str(client_info, "name")));
    const std::size_t first = name.find_first_not_of('-');
    // Leading and trailing dashes are stripped; an empty or all-dash name becomes empty.
    name = first == std::string::npos ? "" : name.substr(first, name.find_last_not_of('-') - first + 1);
    // The kind is taken only when the stripped name has 2 to 32 characters and starts with a
    // lowercase letter; otherwise it stays "custom".
    if (name.size() >= 2 && name.size() <= 32 && name.front() >= 'a' && name.front() <= 'z') {
        // Any name that begins with "claude-code" is folded into the single claude-code kind.
        agent["kind"] = name.starts_with("claude-code") ? "claude-code" : name;
    }
    const Json* version = util::field(agent, "version");
    // A version is filled in from the client only when none is known yet, for example none from
    // CLAUDE_CODE_VERSION.
    if (version == nullptr || version->is_null()) {
        const Json* given = util::field(client_info, "version");
        agent["version"] = given != nullptr ? *given : Json();
    }
}

}  // namespace mcp
