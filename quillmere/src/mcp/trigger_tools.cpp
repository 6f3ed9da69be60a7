/*
 * Implements the three trigger tools by building requests for the resident's trigger ops and
 * turning its replies into tool results. Create first checks the requested folder against the root
 * of the server's current folder. It then sends the team, the trigger body (filter, name, prompt,
 * repeat, expiry), the run settings (folder, mode, model, where claude was found, PATH and config
 * dir) and this process's session block. List sends only the team; cancel sends the team, the
 * trigger id and the server's session. Each tool returns a transport failure as a failure, and a
 * reply without "ok" true as an error result carrying the reply's message.
 */
#include "mcp/trigger_tools.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "local/replies.h"
#include "mcp/resident_call.h"
#include "mcp/results.h"
#include "mcp/server.h"
#include "mcp/tool_list.h"
#include "resume/claude_program.h"
#include "resume/session.h"
#include "trigger/checks.h"
#include "util/addresses.h"
#include "util/env.h"
#include "util/records.h"
#include "util/saturating.h"

namespace mcp {

using util::Json;

namespace {

// An absent key becomes JSON null, so the request always carries the field and the resident sees
// it as unset.
Json copy_or_null(const Json& arguments, std::string_view key) {
    const Json* value = util::field(arguments, key);
    return value != nullptr ? *value : Json();
}

// The refusal of a trigger op: its "message" as a failure.
Json refusal_of(const Json& reply) { return text_result(util::json_str(reply, "message"), true); }

// Only filter keys survive from read_filter; entity, version, commit and follow are dropped before
// the body is built.
Json trigger_body(const Json& arguments) {
    Json want = read_filter(arguments);
    // A trigger fires on events, not on one thing's versions.
    for (std::string_view key : {"entity", "version", "commit", "follow"}) swap_remove(want, key);
    // Days default to 30 when number_field gives none and are held between 0.01 and 400. For
    // example 0 becomes 0.01, which is 864 seconds; 1000 becomes 400, which is 34,560,000 seconds;
    // absent gives 2,592,000.
    const double days = std::clamp(number_field(util::field(arguments, "days")).value_or(30), 0.01, 400.0);
    Json body = Json::object();
    body["name"] = copy_or_null(arguments, "name");
    body["prompt"] = copy_or_null(arguments, "prompt");
    body["want"] = std::move(want);
    // Any string is passed on unchecked, and a non-string or missing "repeat" becomes "once".
    body["repeat"] = util::as_str(util::field(arguments, "repeat")).value_or("once");
    body["expires_in"] = util::rounded_i64(days * 86400);
    return body;
}

// resume::find_claude searches the PATH value read here. A claude it doesn't find, like an unset
// environment variable, goes as null.
Json run_of(const Json& arguments, const std::string& folder) {
    const std::optional<std::string> path = util::env_var("PATH");
    std::optional<std::string> claude;
    if (auto found = resume::find_claude(path, std::nullopt)) claude = lossy_output(found->native());
    Json run = Json::object();
    run["folder"] = folder;
    run["mode"] = copy_or_null(arguments, "mode");
    run["model"] = copy_or_null(arguments, "model");
    run["configDir"] = util::text_or_null(util::env_var("CLAUDE_CONFIG_DIR"));
    run["claude"] = util::text_or_null(claude);
    run["path"] = util::text_or_null(path);
    return run;
}

// Null when resume::current_session gives no block; otherwise the block is tagged with this
// process's CLAUDE_CODE_SESSION_ID, or null if that is unset.
Json session_block() {
    std::optional<Json> block = resume::current_session(std::nullopt);
    if (!block) return nullptr;
    (*block)["session"] = util::text_or_null(util::env_var("CLAUDE_CODE_SESSION_ID"));
    return std::move(*block);
}

// A reply without a "trigger" object still yields a text, with empty id and name. Only "repeat"
// equal to "each" reads "each time"; every other value reads "once".
std::string made_text(const Json& reply, const std::string& folder) {
    const Json* made = util::field(reply, "trigger");
    const Json trigger = util::is_object(made) ? *made : Json::object();
    const std::string repeat = util::json_str(trigger, "repeat") == "each" ? "each time" : "once";
    const bool no_claude = util::as_bool(util::field(reply, "claudeFound")) == false;
    return fmt::format("Made trigger {} (“{}”, {}). When it fires, Quillmere starts a new Claude Code session in {} "
                       "in {}.{} It is listed for your team (never its prompt) at ",
                       util::json_str(trigger, "id"), util::json_str(trigger, "name"), repeat, folder,
                       util::json_str(reply, "allowed"),
                       no_claude ? " (claude wasn't found on this computer's usual paths: a fire will fail until it "
                                   "is.)"
                                 : "") +
           util::site_host() +
           " → Account → Quillmere, and in the Quillmere app; the person can pause or cancel it there.";
}

}  // namespace

ToolAnswer trigger_create_tool(McpServer& server, const ToolCall& call) {
    // The requested folder is judged against the root of the server's current folder, not the
    // current folder itself.
    const std::string base = root_folder(current_folder(server.folder));
    util::Result<std::string> folder =
        trigger::check_folder(util::as_str(util::field(call.arguments, "folder")), base);
    // A refused folder ends the call with its reason as an error result before anything reaches
    // the resident.
    if (!folder) co_return text_result(std::move(folder.error()), true);

    Json request = Json::object();
    request["team"] = server.team;
    request["body"] = trigger_body(call.arguments);
    request["run"] = run_of(call.arguments, *folder);
    request["by"] = "agent";
    request["session"] = session_block();
    // A transport failure returns as a failure, which the caller marks isError. A refusal by the
    // resident returns as an error result with the resident's message.
    util::Result<Json> reply = co_await resident_call(server, "trigger_create", std::move(request));
    if (!reply) co_return util::fail(std::move(reply.error()));
    if (!util::json_true(*reply, "ok")) co_return refusal_of(*reply);
    // An empty id when the reply lacks one. made_but_not_saved takes the reply and id, and noted
    // adds its finding to the success text.
    const std::string id = util::as_str(util::pointer(*reply, "/trigger/id")).value_or("");
    co_return noted(text_result(made_text(*reply, *folder), false), local::made_but_not_saved(*reply, id));
}

// The call's arguments are not read: every listing covers the server's team.
ToolAnswer trigger_list_tool(McpServer& server, const ToolCall& /*call*/) {
    Json request = {{"team", server.team}};
    util::Result<Json> reply = co_await resident_call(server, "triggers", std::move(request));
    if (!reply) co_return util::fail(std::move(reply.error()));
    if (!util::json_true(*reply, "ok")) co_return refusal_of(*reply);
    const Json* triggers = util::field(*reply, "triggers");
    // A reply with no "triggers" passes null to trigger_lines, along with the server's session id.
    const std::vector<std::string> lines = trigger_lines(triggers != nullptr ? *triggers : Json(), server.session_id);
    if (lines.empty()) co_return text_result(std::string_view("No triggers of yours in this team."), false);
    co_return text_result(fmt::format("{}", fmt::join(lines, "\n")), false);
}

ToolAnswer trigger_cancel_tool(McpServer& server, const ToolCall& call) {
    // A missing id is sent as an empty string; the resident decides whether it names a trigger.
    const std::string id = util::json_str(call.arguments, "id");
    Json request = Json::object();
    request["team"] = server.team;
    request["trigger"] = id;
    // Null when the server knows no session id.
    request["session"] = util::text_or_null(server.session_id);
    util::Result<Json> reply = co_await resident_call(server, "trigger_cancel", std::move(request));
    if (!reply) co_return util::fail(std::move(reply.error()));
    if (!util::json_true(*reply, "ok")) co_return refusal_of(*reply);
    co_return text_result(fmt::format("Cancelled trigger {}.", id), false);
}

}  // namespace mcp
