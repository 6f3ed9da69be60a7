/*
 * Implements quillmere_wait and quillmere_subscribe. It builds a "subscribe" request for the
 * resident (agent, session, delivery, filter, reason, expiry and a local session block), sends it,
 * and turns the made subscription into instructions for the agent. A subscription with a callback
 * gets the signing secret. A wait with "block" is held within the call: wait_call opens its own
 * connection, sends "hold" then "wait", races that against an optional progress reporter and
 * bounds it with a deadline. Otherwise the agent gets a background command to run, or, when
 * QUILLMERE_RESUME_TURN is set, is told not to run one. The server's agent is read under its
 * agent_lock.
 */
#include "mcp/wait_tools.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "local/client.h"
#include "local/replies.h"
#include "mcp/resident_call.h"
#include "mcp/results.h"
#include "mcp/server.h"
#include "mcp/tool_list.h"
#include "resume/session.h"
#include "util/deadline.h"
#include "util/env.h"
#include "util/records.h"
#include "util/saturating.h"
#include "util/tasks.h"
#include "util/text.h"

namespace mcp {

namespace asio = boost::asio;
using util::Json;

namespace {

// Format slots in order: the id, the already-resolved note (possibly empty), and the wait command.
constexpr std::string_view wait_text =
    "Waiting ({}).{} Now run this as a background command (Bash run_in_background, timeout 1800000) — it exits with "
    "the wake text when the event comes (exit 0; 10 timed out, 11 cancelled, 12 paused), and that wakes you. After "
    "25 minutes it exits by itself (exit 14, \"Still waiting\") before Claude Code's limit for background commands: "
    "then run the command it prints again — the wait goes on and nothing is lost:\n\n{}";

// Format slots in order: the id, the program command for installing hooks, and the wait command.
constexpr std::string_view subscribe_text =
    "Subscribed ({}). Every matching event is a wake for this session: it reaches you through the Stop hook while "
    "you are working, the prompt hook when the person next types (if installed: `{} hooks install`), and while idle "
    "through this background command (Bash run_in_background, timeout 1800000), which exits with one wake per run "
    "(run it again for the next) — or by itself after 25 minutes (exit 14, \"Still waiting\"): run it again then "
    "too. If this session is closed when a wake comes, Quillmere resumes it:\n\n{}";

// Format slots in order: "Waiting" or "Subscribed", the id, and when Quillmere resumes the
// session.
constexpr std::string_view resume_turn_text =
    "{} ({}). This turn was started by Quillmere, so don't run a background command: Quillmere resumes this session "
    "again when {}.";

// Format slots in order: the id, the callback address, and the secret the service returned.
constexpr std::string_view signed_text =
    "Subscribed ({}): each wake is a signed POST to {} (Quillmere-Signature: v1=<hex HMAC-SHA256 of "
    "\"<Quillmere-Timestamp>.<body>\">). The signing secret, shown this once: {}";

// Format slots in order: the seconds waited, the id, and the wait command.
constexpr std::string_view nothing_yet_text =
    "Nothing yet after {} s: the wait {} goes on. Run it as a background command (Bash run_in_background, timeout "
    "1800000) to be woken — it exits by itself after 25 minutes (exit 14); then run it again:\n\n{}";

// The session the wait is for: the call's "session" fields, else the server's.
Json session_of(const McpServer& server, const Json& arguments) {
    // Id and folder fall back to the server's separately. For example, session {"id":"x"} gives id
    // "x" with server.folder, and either one is null when neither source has it.
    const Json* given = util::field(arguments, "session");
    auto id = util::as_str(given == nullptr ? nullptr : util::field(*given, "id"));
    auto folder = util::as_str(given == nullptr ? nullptr : util::field(*given, "folder"));
    if (!id) id = server.session_id;
    if (!folder) folder = server.folder;
    return {{"id", util::text_or_null(id)}, {"folder", util::text_or_null(folder)}};
}

// This process's own session block, only for a wait made for this very session.
Json local_block(const Json& session, const Json& arguments) {
    // Only when this process's CLAUDE_CODE_SESSION_ID equals the target id. A wait made for
    // another session, or with no id, carries null.
    const auto own = util::env_var("CLAUDE_CODE_SESSION_ID");
    const auto id = util::as_str(util::field(session, "id"));
    if (!own || id != own) return nullptr;
    // The permission mode the call claims is handed to current_session; a missing one passes none.
    const auto claimed = util::as_str(util::pointer(arguments, "/session/permission_mode"));
    std::optional<Json> block = resume::current_session(claimed);
    if (!block) return nullptr;
    (*block)["session"] = *own;
    return std::move(*block);
}

asio::awaitable<Json> request_of(McpServer& server, const Json& arguments, bool wait) {
    const auto callback = util::as_str(util::field(arguments, "callback"));
    // A callback counts only for a subscription: a wait ignores it and always asks for "auto"
    // delivery.
    const bool signed_delivery = !wait && callback;
    Json body = Json::object();
    body["kind"] = wait ? "wait" : "subscribe";
    // An object "agent" in the arguments is sent as given. Anything else uses server.agent, copied
    // while agent_lock is held; the guard is released at the end of the else block.
    if (const Json* agent = util::field(arguments, "agent"); util::is_object(agent)) {
        body["agent"] = *agent;
    } else {
        util::AsyncMutex::Guard held = co_await server.agent_lock.lock();
        body["agent"] = server.agent;
    }
    body["session"] = session_of(server, arguments);
    body["delivery"] = signed_delivery ? "callback" : "auto";
    body["want"] = read_filter(arguments);
    const Json* why = util::field(arguments, "why");
    body["why"] = why != nullptr ? *why : Json();
    // A wait reads hours (default 24, at most 168, times 3600), so the default is 86,400 s. A
    // subscription reads days (default 30, at most 90, times 86400), so the default is 2,592,000
    // s.
    const Json* lifetime = util::field(arguments, wait ? "hours" : "days");
    body["expires_in"] = wait ? expires_in(lifetime, 24, 168, 3600) : expires_in(lifetime, 30, 90, 86400);
    if (signed_delivery) body["callback"] = *callback;
    // Uses the session just placed in the body, so the local block matches the session the
    // resident is told about.
    Json local = local_block(body["session"], arguments);
    co_return Json{{"team", server.team}, {"body", std::move(body)}, {"local", std::move(local)}};
}

// A connection of its own, started through server.start if needed. "hold" must succeed before
// "wait" is sent on the same connection, and a failed hold returns its failure without waiting.
asio::awaitable<util::Result<Json>> hold_and_wait(McpServer& server, std::string id) {
    util::Result<local::LocalConn> conn = co_await local::connect_or_start(server.start);
    if (!conn) co_return util::fail(std::move(conn.error()));
    const Json sub = {{"team", server.team}, {"sub", id}};
    util::Result<Json> held = co_await local::call(*conn, "hold", sub);
    if (!held) co_return util::fail(std::move(held.error()));
    co_return co_await local::call_raw(*conn, "wait", sub);
}

// Sends a progress notification at each interval in which the whole seconds
// waited grew; runs until it is cancelled.
asio::awaitable<void> report_progress(McpServer& server, Json token, std::string id, int seconds) {
    const auto started = std::chrono::steady_clock::now();
    // The interval in milliseconds: QUILLMERE_MCP_PROGRESS_MS, default 10000, raised to at least
    // 1.
    const std::int64_t interval = std::max<std::int64_t>(util::env_ms("QUILLMERE_MCP_PROGRESS_MS", 10000), 1);
    std::int64_t reported = 0;
    while (true) {
        co_await util::sleep_ms(interval);
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
        // Reports only when the whole seconds waited have grown. With a 300 ms interval, three or
        // four wakeups pass between reports; "total" is the wait's limit in seconds.
        if (waited.count() <= reported) continue;
        reported = waited.count();
        Json params = {{"progressToken", token},
                       {"progress", reported},
                       {"total", seconds},
                       {"message", fmt::format("Waiting for {}", id)}};
        const Json notification = {{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", std::move(params)}};
        co_await write_line(server.output, notification);
    }
}

asio::awaitable<util::Result<Json>> wait_reporting(McpServer& server, std::string id, int seconds,
                                                   std::optional<Json> token) {
    using namespace asio::experimental::awaitable_operators;
    // Without a progress token nothing is reported, and the wait runs alone.
    if (!token) co_return co_await hold_and_wait(server, id);
    // The first of the two to finish ends the race and the other is cancelled. report_progress
    // loops until cancelled, so the wait's result is the one taken.
    auto raced = co_await (hold_and_wait(server, id) || report_progress(server, *token, id, seconds));
    co_return std::move(std::get<0>(raced));
}

asio::awaitable<Json> blocking_wait(McpServer& server, const ToolCall& call, const std::string& id) {
    // The seconds come from "timeout_s", held between 1 and 600 by block_seconds.
    const int seconds = block_seconds(util::field(call.arguments, "timeout_s"));
    WaitEnd end = co_await wait_call(server, id, seconds, call.progress_token);
    // Timing out isn't an error: the wait goes on at the resident, and the agent gets the command
    // to keep waiting in the background.
    if (end.timed_out) {
        co_return text_result(fmt::format(nothing_yet_text, seconds, id, wait_label(server.team, id)), false);
    }
    if (!end.reply) co_return text_result(std::move(end.reply.error()), true);
    const Json& reply = *end.reply;
    // A reply with "ended" reports its "message"; otherwise the wake's "text" is the answer.
    if (util::field(reply, "ended") != nullptr) co_return text_result(util::json_str(reply, "message"), false);
    co_return text_result(util::json_str(reply, "text"), false);
}

// What the agent is told of the wait or subscription `id` the service made.
asio::awaitable<Json> made_result(McpServer& server, const ToolCall& call, bool wait, const Json& body,
                                  const std::string& id) {
    // A "callback_secret" in the service's body means signed delivery, which comes before any
    // blocking or background instructions.
    if (auto secret = util::as_str(util::field(body, "callback_secret"))) {
        const std::string callback = util::json_str(call.arguments, "callback");
        co_return text_result(fmt::format(signed_text, id, callback, *secret), false);
    }
    // "block" counts only for a wait; a subscription with it still gets the background text.
    if (wait && util::json_true(call.arguments, "block")) co_return co_await blocking_wait(server, call, id);

    // Any value of QUILLMERE_RESUME_TURN counts, even an empty one.
    if (util::env_var("QUILLMERE_RESUME_TURN")) {
        co_return text_result(fmt::format(resume_turn_text, wait ? "Waiting" : "Subscribed", id,
                                          wait ? "it comes" : "the next one comes"),
                              false);
    }
    const std::string command = wait_label(server.team, id);
    if (!wait) co_return text_result(fmt::format(subscribe_text, id, util::program_command(), command), false);
    // The note is empty unless already_resolved gives one for the body's "resolved" field.
    const std::string note = already_resolved(util::as_str(util::field(body, "resolved"))).value_or("");
    co_return text_result(fmt::format(wait_text, id, note, command), false);
}

}  // namespace

// For example, hours 200 is capped to 168, giving 604,800 s. Only the upper bound is applied here.
std::int64_t expires_in(const Json* amount, double fallback, double at_most, double unit) {
    const double given = number_field(amount).value_or(fallback);
    return util::rounded_i64(std::min(given, at_most) * unit);
}

// An unsigned value is read first so that a huge one is capped rather than overflowing int64. For
// example 0 or 1 gives 1, 5 gives 5, 10000 gives 600, and -3 gives 1; 2.5 or "30" are not integers
// and give 600.
int block_seconds(const Json* timeout) {
    if (timeout == nullptr || !timeout->is_number_integer()) return block_limit_s;
    if (timeout->is_number_unsigned()) {
        const auto seconds = timeout->get<std::uint64_t>();
        return seconds < 2 ? 1 : static_cast<int>(std::min<std::uint64_t>(seconds, block_limit_s));
    }
    const auto seconds = timeout->get<std::int64_t>();
    return seconds < 2 ? 1 : static_cast<int>(std::min<std::int64_t>(seconds, block_limit_s));
}

std::string wait_label(std::string_view team, std::string_view id) {
    // The id comes from the service: quoted, so that it stays one word.
    return fmt::format("{} wait {}{}", util::program_command(), util::shell_quote(id), util::team_suffix(team));
}

asio::awaitable<WaitEnd> wait_call(McpServer& server, std::string id, int seconds, std::optional<Json> progress_token) {
    // Measured on the steady clock, so a wall-clock change doesn't shorten or stretch the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // When the time passes the wait is cancelled and its connection closed;
    // the wait itself goes on at the resident.
    std::optional<util::Result<Json>> reply =
        co_await util::until_deadline(until, wait_reporting(server, std::move(id), seconds, std::move(progress_token)));
    // until_deadline gives none when the time ran out first, and that becomes a timeout rather
    // than a reply.
    if (!reply) co_return WaitEnd{.timed_out = true};
    co_return WaitEnd{.timed_out = false, .reply = std::move(*reply)};
}

asio::awaitable<util::Result<Json>> wait_or_subscribe(McpServer& server, const ToolCall& call, bool wait) {
    Json request = co_await request_of(server, call.arguments, wait);
    util::Result<Json> reply = co_await resident_call(server, "subscribe", std::move(request));
    if (!reply) co_return util::fail(std::move(reply.error()));
    // A reply without "ok" true is a refusal by the resident, returned as an error result with its
    // message.
    if (!util::json_true(*reply, "ok")) co_return text_result(util::json_str(*reply, "message"), true);
    const Json* body_field = util::field(*reply, "body");
    const Json body = body_field != nullptr ? *body_field : Json();
    // Only status 201 means the subscription was made; any other status becomes an error result
    // built from the body.
    if (util::as_i64(util::field(*reply, "status")) != 201) co_return text_result(error_text(body), true);

    // An empty id when the body lacks one; made_result and made_but_not_saved both receive it.
    const std::string id = util::as_str(util::pointer(body, "/subscription/id")).value_or("");
    Json made = co_await made_result(server, call, wait, body, id);
    co_return noted(std::move(made), local::made_but_not_saved(*reply, id));
}

}  // namespace mcp
