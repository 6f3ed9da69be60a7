/*
 * Shapes the answers of tool calls for the agent. text_result wraps one text as MCP tool content
 * with an optional error flag, and noted appends a paragraph to such a result. The line builders
 * turn service records (entities, events, subscriptions, sources and triggers) into display lines.
 * Each reads fields through util accessors, so a missing or mistyped value gives a fallback rather
 * than a failure. The remaining helpers convert optional values: a refusing body into a message,
 * bytes into UTF-8 text, folders into paths, and JSON numbers into doubles.
 */
#include "mcp/results.h"

#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "mcp/describe_trigger.h"
#include "mcp/instructions.h"
#include "util/log.h"
#include "util/text.h"

namespace mcp {

using util::Json;

namespace {

// A JSON integer within the signed 64-bit range, formatted as a time.
std::string time_of(const Json& record, std::string_view key) {
    // Anything that is not an integer gives the empty text, not an error.
    const auto ms = util::as_i64(util::field(record, key));
    return ms ? util::format_time(*ms) : std::string();
}

Json copy_of(const Json& record, std::string_view key) {
    const Json* value = util::field(record, key);
    // A missing key copies as null, so event_rows still writes every key.
    return value != nullptr ? *value : Json();
}

}  // namespace

Json text_result(std::string&& text, bool is_error) {
    Json content = Json::object();
    content["type"] = "text";
    content["text"] = std::move(text);
    // The content is an array holding one text block.
    Json result = {{"content", Json::array({std::move(content)})}};
    // The flag is written only for failures and is never set to false.
    if (is_error) result["isError"] = true;
    return result;
}

Json text_result(std::string_view text, bool is_error) { return text_result(std::string(text), is_error); }

Json noted(Json result, const std::optional<std::string>& note) {
    if (!note) return result;
    // The result is rebuilt from its first block's text and its "isError", so any other keys or
    // blocks are dropped. An empty or missing text gives the note alone.
    const std::string text = util::as_str(util::pointer(result, "/content/0/text")).value_or("");
    return text_result(text.empty() ? *note : text + "\n\n" + *note, util::json_true(result, "isError"));
}

bool find_by_name(const Json& list, std::string_view name) {
    if (!list.is_array()) return false;
    for (const Json& element : list) {
        // Elements that are not objects are skipped rather than failing.
        if (!element.is_object()) continue;
        if (util::json_str(element, "name") == name) return true;
    }
    return false;
}

std::string entity_lines(const Json& entity) {
    std::vector<std::string> version;
    if (const Json* parts = util::field(entity, "version"); parts != nullptr && parts->is_array()) {
        // Each version part is written by util::dump and joined with dots; for example, the
        // integers [1, 4] give "#1.4".
        for (const Json& part : *parts) version.push_back(util::dump(part));
    }
    const auto result = util::as_str(util::field(entity, "result"));
    const auto anchor = util::as_str(util::field(entity, "anchor"));
    return fmt::format("- {} #{} · {}{}{}", util::json_str(entity, "entity"), fmt::join(version, "."),
                       util::json_str(entity, "state"), result ? " · " + *result : "",
                       anchor ? " · commit " + util::cut_bytes(*anchor, 12) : "");
}

std::string event_rows(const Json& event) {
    const auto at = util::as_i64(util::field(event, "at"));
    Json row = Json::object();
    row["id"] = copy_of(event, "id");
    // "at" becomes a formatted time when it is an integer, and null otherwise, so the key is
    // always present.
    row["at"] = at ? Json(util::format_time(*at)) : Json();
    for (std::string_view key : {"source", "type", "action", "state", "result", "entity", "version"}) {
        row[std::string(key)] = copy_of(event, key);
    }
    // The event's "anchor" and "subject" are shown under the keys "commit" and "fields".
    row["commit"] = copy_of(event, "anchor");
    row["fields"] = copy_of(event, "subject");
    return util::dump(row);
}

std::string subscription_lines(const Json& subscription) {
    const auto paused = util::as_str(util::field(subscription, "pausedReason"));
    // "why" falls back to "—" and a missing expiry leaves "until " empty. Only records not marked
    // "mine" get the someone-else tag.
    return fmt::format("{} · {} · {}{} · why: {} · until {} · wakes {}{}", util::json_str(subscription, "id"),
                       util::json_str(subscription, "kind") == "wait" ? "wait" : "subscription",
                       util::json_str(subscription, "state"), paused ? " (" + *paused + ")" : "",
                       util::as_str(util::field(subscription, "why")).value_or("—"),
                       time_of(subscription, "expiresAt"), util::json_i64(subscription, "wakesTotal"),
                       util::json_true(subscription, "mine") ? "" : " · someone else's");
}

std::string source_lines(const Json& source) {
    auto platform = util::as_str(util::field(source, "platform"));
    // "platform" is used when it is text, otherwise "kind", and the empty text when neither is
    // text.
    if (!platform) platform = util::as_str(util::field(source, "kind"));
    // Only an explicit false disables. Otherwise a set connectedAt means connected, and without
    // one the source is shown as still waiting.
    const bool disabled = util::as_bool(util::field(source, "enabled")) == false;
    const std::string state = disabled                                 ? "disabled"
                              : util::json_set(source, "connectedAt") ? "connected"
                                                                       : "waiting for its first event";
    return fmt::format("- {} ({}, id {}) · {}{}", util::json_str(source, "name"), platform.value_or(""),
                       util::json_str(source, "id"), state, describe_source(source));
}

std::vector<std::string> trigger_lines(const Json& triggers, const std::optional<std::string>& session_id) {
    std::vector<std::string> lines;
    if (!triggers.is_array()) return lines;
    for (const Json& trigger : triggers) {
        // Ended triggers are left out, so there can be fewer lines than triggers.
        if (util::json_str(trigger, "state") == "ended") continue;
        const auto by_session = util::as_str(util::pointer(trigger, "/local/bySession"));
        // Without a session id no trigger is marked; with one, the trigger's /local/bySession must
        // equal that exact text.
        const bool ours = session_id && by_session == session_id;
        lines.push_back(describe_trigger(trigger) + (ours ? " · made by this session" : ""));
    }
    return lines;
}

std::string error_text(const Json& body) {
    // "message" wins even when it is not text: the answer is then "refused", and "error" is not
    // tried.
    if (const Json* message = util::field(body, "message")) return util::as_str(message).value_or("refused");
    if (const Json* error = util::field(body, "error")) return util::as_str(error).value_or("refused");
    return "refused";
}

std::optional<std::string> lossy_output(const std::optional<std::string>& bytes) {
    if (!bytes) return std::nullopt;
    return util::lossy_utf8(*bytes);
}

std::string root_folder(const std::optional<std::string>& folder) { return folder.value_or("/"); }

std::optional<std::string> current_folder(const std::optional<std::string>& folder) {
    if (folder) return folder;
    std::error_code error;
    // The error_code overload reports a failure instead of throwing, so an unreadable current
    // folder gives no folder.
    const std::filesystem::path here = std::filesystem::current_path(error);
    if (error) return std::nullopt;
    // On POSIX the native path is raw bytes that need not be UTF-8, hence the lossy conversion.
    return lossy_output(here.native());
}

std::optional<double> number_field(const Json* value) {
    // Integers and floats alike convert; anything else, null included, gives none.
    if (value == nullptr || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

std::optional<std::string> already_resolved(const std::optional<std::string>& outcome) {
    if (!outcome) return std::nullopt;
    return fmt::format(" It already resolved ({}): the command returns at once.", *outcome);
}

}  // namespace mcp
