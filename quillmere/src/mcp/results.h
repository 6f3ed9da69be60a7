#pragma once
// What a tool call answers: one text for the agent, and the helpers that
// make it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace mcp {

// {"content": [{"type": "text", "text": text}]}, with "isError" true after
// "content" for a failure.
util::Json text_result(std::string&& text, bool is_error);
util::Json text_result(std::string_view text, bool is_error);
// A text_result with the note after its text, as a paragraph of its own;
// the result as it is without a note.
util::Json noted(util::Json result, const std::optional<std::string>& note);

// True when an element of the array is an object whose "name" is this name
// (an element without a text "name" matches only the empty name).
bool find_by_name(const util::Json& list, std::string_view name);

// One line per record of a service answer; a missing or mistyped field gives
// its fixed fallback, never a failure.
// "- {entity} #{version} · {state}[ · {result}][ · commit {anchor's first 12 bytes}]"
std::string entity_lines(const util::Json& entity);
// The event's eleven fields as one line of compact JSON, every key present.
std::string event_rows(const util::Json& event);
// "{id} · wait|subscription · {state}[ ({paused reason})] · why: {why|—} ·
// until {expiry} · wakes {n}[ · someone else's]"
std::string subscription_lines(const util::Json& subscription);
// "- {name} ({platform|kind}, id {id}) · {state}{what it sent lately}"
std::string source_lines(const util::Json& source);
// One line per trigger that has not ended, marked when the calling session made it.
std::vector<std::string> trigger_lines(const util::Json& triggers, const std::optional<std::string>& session_id);

// The text of a refusing answer's body: its "message", else its "error",
// else "refused".
std::string error_text(const util::Json& body);

// Bytes as UTF-8 text, invalid sequences as U+FFFD.
std::optional<std::string> lossy_output(const std::optional<std::string>& bytes);
// The folder, or "/" without one.
std::string root_folder(const std::optional<std::string>& folder);
// The folder, else the process's current folder, else none.
std::optional<std::string> current_folder(const std::optional<std::string>& folder);
// Any JSON number as a 64-bit float.
std::optional<double> number_field(const util::Json* value);
// " It already resolved ({}): the command returns at once." for a known outcome.
std::optional<std::string> already_resolved(const std::optional<std::string>& outcome);

}  // namespace mcp
