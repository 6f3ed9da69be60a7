/*
 * Classifies a finished headless `claude` turn as Done, Denied or Failed. read_turn_result splits
 * standard output into JSON lines with stream_lines, notes whether an init line appeared, and
 * keeps the last line whose type is "result". It then tests in a fixed order: start error, time
 * limit, unknown session, sign-in error, success, and finally the two wordings for an error result
 * or a missing result. Denials come from the result line's "permission_denials" array when it has
 * entries, and otherwise from the permission_denied system lines that tool_names gathers.
 */
#include "resume/turn_result.h"

#include <fmt/format.h>

#include "resume/claude_env.h"
#include "util/text.h"

using util::Json;

namespace resume {

namespace {

constexpr std::size_t kResultTextChars = 300;
constexpr std::size_t kErrorTextChars = 200;

bool has_type(const Json& line, std::string_view type, std::string_view subtype) {
    return util::json_str(line, "type") == type && util::json_str(line, "subtype") == subtype;
}

// The result line's "result" as text: a text as it is, another value as its
// JSON; empty without a result line or key.
std::string result_text(const Json* result_line) {
    const Json* result = result_line ? util::field(*result_line, "result") : nullptr;
    if (!result) return {};
    if (auto text = util::as_str(result)) return *text;
    return util::dump(*result);
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

TurnResult failed(std::string message, bool started, TurnFailure kind) {
    return TurnResult{TurnResult::Failed{std::move(message), started, kind}};
}

// The start error is matched loosely against the usual "file missing" wordings, so a missing
// program is reported as NotFound. Any other start error is reported as Other.
TurnResult start_failure(const std::string& error) {
    const bool missing = contains(error, "No such file") || contains(error, "not found") || contains(error, "os error 2");
    return not_started(fmt::format("claude could not be started ({})", error),
                       missing ? TurnFailure::NotFound : TurnFailure::Other);
}

TurnResult success(const Json& result_line, const std::vector<Json>& lines) {
    const std::string text = util::first_chars(util::json_str(result_line, "result"), kResultTextChars);
    const Json* listed = util::field(result_line, "permission_denials");
    // A non-empty "permission_denials" array takes precedence. An absent, non-array or empty one
    // falls back to scanning the stream, so denials reported only as system lines are still
    // counted.
    std::vector<std::string> denials = listed && listed->is_array() && !listed->empty() ? tool_name_texts(*listed)
                                                                                        : tool_names(lines);
    // With no denials from either source, a success result is Done.
    if (denials.empty()) return TurnResult{TurnResult::Done{text}};
    return TurnResult{TurnResult::Denied{std::move(denials), text}};
}

// ": {line}" when the line is not empty, else nothing.
std::string colon_tail(const std::string& line) { return line.empty() ? std::string() : ": " + line; }

}  // namespace

TurnResult not_started(std::string message, TurnFailure kind) { return failed(std::move(message), false, kind); }

std::vector<Json> stream_lines(std::string_view output) {
    std::vector<Json> lines;
    // Each pass cuts one line at the next line feed; a last piece without a line feed is still
    // taken. For example, "a\r\nb" yields "a" and then "b". Text that does not parse, such as a
    // blank line, is dropped.
    while (!output.empty()) {
        const auto end = output.find('\n');
        std::string_view line = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (auto parsed = util::parse_json(line)) lines.push_back(std::move(*parsed));
    }
    return lines;
}

bool is_permission_denied(const Json& line) { return has_type(line, "system", "permission_denied"); }

std::vector<std::string> tool_names(const std::vector<Json>& lines) {
    std::vector<std::string> names;
    for (const auto& line : lines) {
        if (is_permission_denied(line)) names.push_back(util::as_str(util::field(line, "tool_name")).value_or("a tool"));
    }
    return names;
}

std::vector<std::string> tool_name_texts(const Json& denials) {
    std::vector<std::string> names;
    if (!denials.is_array()) return names;
    for (const auto& denial : denials) names.push_back(util::json_str(denial, "tool_name"));
    return names;
}

TurnResult read_turn_result(const ChildOutput& output) {
    // A start error means there is no output to read, so it is reported before anything else as
    // not started.
    if (output.error) return start_failure(*output.error);

    const std::vector<Json> lines = stream_lines(output.stdout);
    bool started = false;
    const Json* result_line = nullptr;
    // A later result line overwrites an earlier one, so the last one counts. result_line points
    // into `lines`, which lives until this function returns.
    for (const auto& line : lines) {
        if (has_type(line, "system", "init")) started = true;
        if (util::json_str(line, "type") == "result") result_line = &line;
    }

    // The time limit is checked before the result line, so a stopped turn reports TimedOut even if
    // it printed a result.
    if (output.timed_out)
        return failed("the turn ran past Quillmere's time limit and was stopped", started, TurnFailure::TimedOut);

    // The result text and standard error are joined so that the sign-in check sees both.
    const std::string check = fmt::format("{} {}", result_text(result_line), output.stderr);
    // An unknown session is reported as not started even when an init line was seen, and this
    // check comes before the sign-in check.
    if (contains(output.stderr, "No conversation found"))
        return not_started("Claude Code found no conversation with this session id", TurnFailure::SessionGone);
    if (is_login_error(check))
        return failed("Claude Code isn't signed in (run `claude` and /login)", started, TurnFailure::SignedOut);

    // Success needs subtype "success" and an "is_error" that is not true. Any other result line
    // falls through to the error wording below.
    if (result_line && util::json_str(*result_line, "subtype") == "success" && !util::json_true(*result_line, "is_error"))
        return success(*result_line, lines);

    const std::string error_line = first_error_line(output.stderr);
    if (result_line) {
        const std::string said = util::json_str(*result_line, "result");
        // The result's own text is preferred, cut to 200 characters; otherwise the first error
        // line is used whole. With subtype "x", an empty result and a standard error of "boom",
        // the message is "the turn ended with an error (x): boom".
        const std::string tail = said.empty() ? colon_tail(error_line)
                                              : colon_tail(util::first_chars(said, kErrorTextChars));
        return failed(fmt::format("the turn ended with an error ({}){}", util::json_str(*result_line, "subtype"), tail),
                      started, TurnFailure::Other);
    }
    // Without any result line, the message is built from the exit code and the first error line,
    // cut to 200 characters.
    return failed(fmt::format("claude exited with {} without a result{}", exit_code_text(output.exit_code),
                              colon_tail(util::first_chars(error_line, kErrorTextChars))),
                  started, TurnFailure::Other);
}

}  // namespace resume
