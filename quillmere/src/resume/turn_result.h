#pragma once
// The outcome of one headless `claude -p` turn, read from what the finished
// child left: its stream-JSON output, its standard error and how it ended.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "resume/runner.h"
#include "util/json.h"

namespace resume {

// Why a turn failed; the kind decides whether it is tried again.
enum class TurnFailure { NotFound, SignedOut, SessionGone, TimedOut, Other, NotRunnable };

struct TurnResult {
    // Ended with a success result and nothing denied; the result text, at
    // most 300 characters.
    struct Done {
        std::string text;
    };
    // Ended with a success result, but tool uses were denied for want of an
    // approval: one tool name per denial, in order.
    struct Denied {
        std::vector<std::string> denials;
        std::string text;
    };
    // No success result. `started`: Claude Code's init line was seen.
    struct Failed {
        std::string message;
        bool started = false;
        TurnFailure kind = TurnFailure::Other;
    };

    std::variant<Done, Denied, Failed> value;

    const Failed* failed() const { return std::get_if<Failed>(&value); }
};

// A turn that did not start, with its reason.
TurnResult not_started(std::string message, TurnFailure kind);

// Reads a finished turn (or, with `error` set, a start that failed).
TurnResult read_turn_result(const ChildOutput& output);

// Whether a stream line is {"type":"system","subtype":"permission_denied"}.
bool is_permission_denied(const util::Json& line);
// The "tool_name" of every denied-permission line, in order; "a tool" for a
// line without one.
std::vector<std::string> tool_names(const std::vector<util::Json>& lines);
// The "tool_name" of each denial object; empty text when it has none.
std::vector<std::string> tool_name_texts(const util::Json& denials);

// The lines of a stream-JSON output that parse as JSON (a carriage return
// before the line feed cut), in order.
std::vector<util::Json> stream_lines(std::string_view output);

}  // namespace resume
