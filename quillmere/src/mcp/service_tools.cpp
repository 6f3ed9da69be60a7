/*
 * Carries out the five tools that read or cancel the team's data. Each one awaits `api` with a
 * method and a path, then shapes the answer into one text result. The steps always run in the same
 * order: a failed call becomes a failed Result, a status other than the expected one becomes an
 * error text through `refused`, and the body's array is turned into lines by `lines_of` and
 * `joined`. `sources_tool` alone makes two calls, sources before entities, and puts the spaces
 * sentence first; the server keeps that sentence once `spaces` has it.
 */
#include "mcp/service_tools.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "mcp/api.h"
#include "mcp/results.h"
#include "mcp/server.h"
#include "util/addresses.h"
#include "util/text.h"

namespace mcp {

using util::Json;

namespace {

// At most 30 entity lines go into the sources answer; later elements of the array are dropped
// without notice.
constexpr std::size_t entity_cap = 30;

// The answer for a status other than the expected one.
Json refused(const ApiAnswer& answer) { return text_result(error_text(answer.body), true); }

// The lines of each element of the body's array `key` (none when it is no array).
template <class Render>
std::vector<std::string> lines_of(const Json& body, std::string_view key, Render render,
                                  std::size_t at_most = SIZE_MAX) {
    std::vector<std::string> lines;
    const Json* list = util::field(body, key);
    if (list == nullptr || !list->is_array()) return lines;
    for (const Json& element : *list) {
        // The check comes before each push, so at_most 30 keeps elements 0 to 29, and at_most 0
        // yields no lines. The default SIZE_MAX never stops the loop.
        if (lines.size() == at_most) break;
        lines.push_back(render(element));
    }
    return lines;
}

// An empty list shows the placeholder; otherwise the lines are joined by newlines, with none after
// the last.
std::string joined(const std::vector<std::string>& lines, std::string_view when_none) {
    return lines.empty() ? std::string(when_none) : fmt::format("{}", fmt::join(lines, "\n"));
}

// The placeholder for a space with no sources. Personal is told to add them itself; a team is told
// that an Owner / Admin adds them. The test command ends with the team's suffix so that it runs
// for this same space.
std::string no_sources_text(std::string_view team) {
    const bool personal = team == "personal";
    return fmt::format("(none yet — {} at ", personal ? "add them" : "a team Owner / Admin adds them") +
           util::site_host() +
           fmt::format(" → Account → Quillmere. Meanwhile a test event needs none: wait with kinds [\"test\"], then "
                       "the person runs `npx -y @dovralin/quillmere test{}`)",
                       util::team_suffix(team));
}

}  // namespace

// A failed sources call or a non-200 sources answer ends the tool before entities are asked for.
// The entities answer's status is not checked: a body without an "entities" array simply shows as
// (none).
ToolAnswer sources_tool(McpServer& server, const ToolCall& call) {
    util::Result<ApiAnswer> sources = co_await api(server, "GET", "/sources");
    if (!sources) co_return util::fail(std::move(sources.error()));
    if (sources->status != 200) co_return refused(*sources);
    const std::vector<std::string> source_text = lines_of(sources->body, "sources", source_lines);

    const std::string prefix = util::json_str(call.arguments, "prefix");
    // The prefix is form-encoded so that any characters in it stay one query value.
    util::Result<ApiAnswer> entities = co_await api(server, "GET", "/entities?prefix=" + util::form_encode(prefix));
    if (!entities) co_return util::fail(std::move(entities.error()));
    const std::vector<std::string> entity_text = lines_of(entities->body, "entities", entity_lines, entity_cap);

    const std::string space = co_await spaces(server);
    const std::string label = server.team == "personal" ? "your Personal space" : server.team;
    co_return text_result(
        fmt::format("{}\n\nEvent sources of {} ({}):\n{}\n\nRecent things with versions:\n{}\n\nEvent names differ by "
                    "platform: wait with kinds (any platform) or the types above; quillmere_event_types lists every "
                    "platform's types, kinds and fields.",
                    space, label, source_text.size(), joined(source_text, no_sources_text(server.team)),
                    joined(entity_text, "(none)")),
        false);
}

ToolAnswer event_types_tool(McpServer& server, const ToolCall& call) {
    const auto platform = util::as_str(util::field(call.arguments, "platform"));
    // Only a string platform narrows the catalog; a missing or non-string one asks for every
    // platform.
    std::string path = platform ? "/catalog?platform=" + util::form_encode(*platform) : "/catalog";
    util::Result<ApiAnswer> answer = co_await api(server, "GET", std::move(path));
    if (!answer) co_return util::fail(std::move(answer.error()));
    if (answer->status != 200) co_return refused(*answer);
    co_return text_result(util::json_str(answer->body, "text"), false);
}

ToolAnswer list_tool(McpServer& server, const ToolCall& call) {
    // Precedence: all true lists every member's; otherwise this session's, when a session id was
    // found; otherwise the caller's own (mine=1).
    std::string path = util::json_true(call.arguments, "all") ? "/subscriptions"
                       : server.session_id ? "/subscriptions?session=" + util::form_encode(*server.session_id)
                                           : "/subscriptions?mine=1";
    util::Result<ApiAnswer> answer = co_await api(server, "GET", std::move(path));
    if (!answer) co_return util::fail(std::move(answer.error()));
    if (answer->status != 200) co_return refused(*answer);
    const std::vector<std::string> lines = lines_of(answer->body, "subscriptions", subscription_lines);
    co_return text_result(joined(lines, "No waits or subscriptions."), false);
}

ToolAnswer cancel_tool(McpServer& server, const ToolCall& call) {
    const std::string id = util::json_str(call.arguments, "id");
    // Without an id the request would name the whole collection.
    if (id.empty()) co_return util::fail("No wait or subscription id was given.");
    // One path segment: an id cannot reach another path of the API.
    util::Result<ApiAnswer> answer = co_await api(server, "DELETE", "/subscriptions/" + util::path_segment(id));
    if (!answer) co_return util::fail(std::move(answer.error()));
    // Only 200 counts as done. 404 gets its own error wording, and every other status goes through
    // refused.
    if (answer->status == 200) co_return text_result(fmt::format("Cancelled {}.", id), false);
    if (answer->status == 404) {
        co_return text_result(fmt::format("No wait or subscription {} of yours in this team.", id), true);
    }
    co_return refused(*answer);
}

std::string events_path(const Json& arguments) {
    // The limit is 20 unless an integer is given; a float or a string leaves 20. Unsigned values
    // are capped at 100 and signed ones clamped to 0..100; then 0 and 1 both become 1. For
    // example, -5 → 0 → 1, 250 → 100, and 2.5 → 20.
    int limit = 20;
    if (const Json* given = util::field(arguments, "limit"); given != nullptr && given->is_number_integer()) {
        if (given->is_number_unsigned()) {
            limit = static_cast<int>(std::min<std::uint64_t>(given->get<std::uint64_t>(), 100));
        } else {
            limit = static_cast<int>(std::clamp<std::int64_t>(given->get<std::int64_t>(), 0, 100));
        }
        if (limit < 2) limit = 1;
    }
    std::string path = fmt::format("/events?limit={}", limit);
    // A source is appended only when it is a string.
    if (auto source = util::as_str(util::field(arguments, "source"))) path += "&source=" + util::form_encode(*source);
    return path;
}

ToolAnswer events_tool(McpServer& server, const ToolCall& call) {
    util::Result<ApiAnswer> answer = co_await api(server, "GET", events_path(call.arguments));
    if (!answer) co_return util::fail(std::move(answer.error()));
    if (answer->status != 200) co_return refused(*answer);
    const std::vector<std::string> rows = lines_of(answer->body, "events", event_rows);
    co_return text_result(joined(rows, "No events in the last 7 days."), false);
}

}  // namespace mcp
