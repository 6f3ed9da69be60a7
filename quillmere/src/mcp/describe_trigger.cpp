/*
 * Builds the one-line description of a trigger record from its JSON fields. Every field is read
 * through util accessors that give nothing for a missing or mistyped value, so any record still
 * produces a line. describe_trigger joins the id, name, repeat, state and expiry with three parts
 * made by helpers. when_of gives the sources, filter types, kinds, conditions and timer; run_of
 * gives where it runs; fired_of gives the last fire and its outcome. Each helper falls back to a
 * fixed text or an empty part rather than failing.
 */
#include "mcp/describe_trigger.h"

#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/log.h"
#include "util/records.h"

using util::Json;

namespace mcp {

namespace {

// A missing or non-text field reads as the empty text, which the callers treat as absent.
std::string text_of(const Json& value, std::string_view key) {
    return util::as_str(util::field(value, key)).value_or("");
}

// The string elements of an array field, each as `shape` makes it.
template <class Shape>
std::vector<std::string> strings_of(const Json& value, std::string_view key, Shape shape) {
    std::vector<std::string> out;
    const Json* list = util::field(value, key);
    // With no array, or a field of another type, the list is empty; elements that are not strings
    // are skipped, so the list can be shorter than the array.
    if (list == nullptr || !list->is_array()) return out;
    for (const Json& element : *list) {
        if (auto text = util::as_str(&element)) out.push_back(shape(*text));
    }
    return out;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    return fmt::format("{}", fmt::join(parts, separator));
}

std::string sources_part(const Json& trigger) {
    std::vector<std::string> names;
    const Json* sources = util::field(trigger, "sources");
    if (sources != nullptr && sources->is_array()) {
        // Every array element adds an entry, an empty one when it has no text "name".
        for (const Json& source : *sources) names.push_back(text_of(source, "name"));
    }
    return joined(names, ", ");
}

std::string conditions_part(const Json& filter) {
    std::vector<std::string> shown;
    const Json* conditions = util::field(filter, "conditions");
    if (conditions != nullptr && conditions->is_array()) {
        for (const Json& condition : *conditions) {
            const Json* value = util::field(condition, "value");
            // Each condition shows as "field op value", with the value written by util::dump; a
            // condition without "value" still gets both spaces, with nothing after the op.
            shown.push_back(fmt::format("{} {} {}", text_of(condition, "field"), text_of(condition, "op"),
                                        value != nullptr ? util::dump(*value) : std::string()));
        }
    }
    // Mode "any" joins the conditions with " or "; any other mode, or none, joins them with " · ".
    return joined(shown, text_of(filter, "mode") == "any" ? " or " : " · ");
}

std::string time_part(const Json& trigger) {
    // The timer part appears only when /timer/at is an integer; combine "all" reads as "and", and
    // anything else as "or".
    const auto at = util::as_i64(util::pointer(trigger, "/timer/at"));
    if (!at) return {};
    return fmt::format("{} at {}", text_of(trigger, "combine") == "all" ? "and" : "or", util::format_time(*at));
}

std::string when_of(const Json& trigger) {
    // A copy that is null when absent, so the filter helpers below read a missing filter as one
    // with no fields.
    const Json filter = util::field_or_null(trigger, "filter");
    std::vector<std::string> parts;
    for (std::string part : {sources_part(trigger),
                             joined(strings_of(filter, "types", [](const std::string& t) { return t; }), "/"),
                             joined(strings_of(filter, "kinds",
                                               [](const std::string& k) { return fmt::format("kind {}", k); }),
                                    "/"),
                             conditions_part(filter), time_part(trigger)}) {
        // Empty parts are dropped so that no stray separators appear; with none left, the
        // condition shows as "—".
        if (!part.empty()) parts.push_back(std::move(part));
    }
    return parts.empty() ? "—" : joined(parts, " · ");
}

std::string run_of(const Json& trigger) {
    const Json* local = util::field(trigger, "local");
    // A null or missing "local" means this record carries no run settings for this computer.
    if (local == nullptr || local->is_null()) return "made on another computer (it fires there)";
    const auto model = util::as_str(util::pointer(*local, "/run/model"));
    // The folder falls back to "?" and the mode to "default", and the model is added only when
    // present. For example, folder /w, mode plan and no model give "runs in /w (plan mode)".
    return fmt::format("runs in {} ({} mode{})", util::as_str(util::pointer(*local, "/run/folder")).value_or("?"),
                       util::as_str(util::pointer(*local, "/run/mode")).value_or("default"),
                       model ? ", " + *model : std::string());
}

std::string fired_of(const Json& trigger) {
    const auto at = util::as_i64(util::field(trigger, "lastFireAt"));
    // Only lastFireAt decides whether it ever fired; "last" just adds the outcome, session and
    // reason when it is present and not null.
    if (!at) return "never fired";
    std::string outcome;
    const Json* last = util::field(trigger, "last");
    if (last != nullptr && !last->is_null()) {
        const auto session = util::as_str(util::field(*last, "session"));
        const auto reason = util::as_str(util::field(*last, "reason"));
        outcome = fmt::format(" → {}{}{}", text_of(*last, "outcome"), session ? ", session " + *session : "",
                              reason ? ": " + *reason : "");
    }
    return fmt::format("last fired {}{}", util::format_time(*at), outcome);
}

}  // namespace

std::string describe_trigger(const Json& trigger) {
    const auto paused = util::as_str(util::field(trigger, "pausedReason"));
    const auto expires = util::as_i64(util::field(trigger, "expiresAt"));
    // The paused reason sits in parentheses right after the state. An expiry that is not an
    // integer leaves "until " with nothing after it.
    return fmt::format("{} · “{}” · {} · {}{} · when {} · {} · {} · until {}", text_of(trigger, "id"),
                       text_of(trigger, "name"), text_of(trigger, "repeat") == "each" ? "each time" : "once",
                       text_of(trigger, "state"), paused ? fmt::format(" ({})", *paused) : std::string(),
                       when_of(trigger), run_of(trigger), fired_of(trigger),
                       expires ? util::format_time(*expires) : std::string());
}

}  // namespace mcp
