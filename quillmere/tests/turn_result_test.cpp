// Reading a finished headless turn: every row of the failure table and the
// edge cases of the stream-JSON output.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "resume/turn_result.h"
#include "util/text.h"

using resume::ChildOutput;
using resume::TurnFailure;
using resume::TurnResult;
using util::Json;

namespace {

// Serializes each JSON value with util::dump and ends each with a newline, building the
// newline-delimited standard output a headless turn writes; an empty list gives an empty string.
std::string lines(std::initializer_list<Json> values) {
    std::string out;
    for (const auto& value : values) out += util::dump(value) + "\n";
    return out;
}

// The init system line with session id "S". Most rows that write it expect a failure to read
// "started" and rows without it "not started", but the row with the missing conversation on
// standard error expects "not started" despite it.
const Json kInit{{"type", "system"}, {"subtype", "init"}, {"session_id", "S"}};

// Builds the final result line; passing nullptr as the result stores JSON null, which the table
// uses for a result with no text at all.
Json result_line(std::string subtype, bool is_error, Json result) {
    return {{"type", "result"}, {"subtype", std::move(subtype)}, {"is_error", is_error}, {"result", std::move(result)}};
}

// The defaults describe an ordinary exit: empty standard error, exit code 0 and no timeout.
// std::nullopt as the code means no exit code, which the signal row expects to read "None". The
// error field is left as ChildOutput sets it; only the two start-failure values below fill it.
ChildOutput output(std::string out, std::string err = "", std::optional<int> code = 0, bool timed_out = false) {
    ChildOutput o;
    o.stdout = std::move(out);
    o.stderr = std::move(err);
    o.exit_code = code;
    o.timed_out = timed_out;
    return o;
}

// The result in one line of text, so that a table can say what it wants.
std::string shown(const TurnResult& result) {
    // Done and Denied are checked first. Any other value is read as Failed through std::get, which
    // throws std::bad_variant_access if the variant holds something else.
    if (const auto* done = std::get_if<TurnResult::Done>(&result.value)) return "done: " + done->text;
    if (const auto* denied = std::get_if<TurnResult::Denied>(&result.value))
        return fmt::format("denied [{}]: {}", fmt::join(denied->denials, "|"), denied->text);
    const auto& failed = std::get<TurnResult::Failed>(result.value);
    // Indexed by the integer value of the failure kind, so this order must follow the enum's
    // declaration order. A kind with no entry here would index past the array.
    static const char* kinds[] = {"NotFound", "SignedOut", "SessionGone", "TimedOut", "Other", "NotRunnable"};
    return fmt::format("{} {}: {}", kinds[static_cast<int>(failed.kind)], failed.started ? "started" : "not started",
                       failed.message);
}

}  // namespace

TEST(TurnResult, EveryRowOfTheFailureTableAndItsEdges) {
    // 999 'x' followed by a multi-byte é. The 200-character row expects exactly 200 x's, so the
    // cut falls well before the é.
    const std::string long_text = std::string(999, 'x') + "é";
    // An empty permission_denials array. The row using it expects "Bash|a tool", so the denials
    // are taken from the system lines instead.
    Json denials_result = result_line("success", false, "Done.");
    denials_result["permission_denials"] = Json::array();
    Json unnamed_denial = result_line("success", false, "Done.");
    // The second denial object has no tool_name. The expected "denied [Bash|]" shows that an
    // unnamed entry here gives an empty name, unlike the system lines, where it gives "a tool".
    unnamed_denial["permission_denials"] = Json::array({Json{{"tool_name", "Bash"}}, Json{{"tool_input", {}}}});
    ChildOutput missing;
    missing.error = "No such file or directory (os error 2)";
    ChildOutput refused;
    refused.error = "Permission denied (os error 13)";

    struct Case {
        const char* name;
        ChildOutput output;
        std::string want;
    };
    // Rules the rows pin down. A session counts as gone only when standard error says so; the same
    // words in the result text give Other. An invalid-key text means SignedOut even with subtype
    // success. An empty error text falls back to the first non-blank standard-error line, trimmed.
    // Only the last result line counts. Result text is cut to 300 characters, not bytes: 299 y
    // plus éé keeps one é.
    const Case cases[] = {
        {"a missing file at the start", missing,
         "NotFound not started: claude could not be started (No such file or directory (os error 2))"},
        {"another start failure", refused,
         "Other not started: claude could not be started (Permission denied (os error 13))"},
        {"a success result, then the deadline",
         output(lines({kInit, result_line("success", false, "Done.")}), "", std::nullopt, true),
         "TimedOut started: the turn ran past Quillmere's time limit and was stopped"},
        {"the deadline before the init line", output("", "", std::nullopt, true),
         "TimedOut not started: the turn ran past Quillmere's time limit and was stopped"},
        {"no conversation on standard error",
         output(lines({kInit, result_line("error_during_execution", true, nullptr)}),
                "No conversation found with session ID: S\n", 1),
         "SessionGone not started: Claude Code found no conversation with this session id"},
        {"no conversation in the result text only",
         output(lines({kInit, result_line("error_during_execution", true, "No conversation found")}), "", 1),
         "Other started: the turn ended with an error (error_during_execution): No conversation found"},
        {"a success whose text says the key is invalid",
         output(lines({kInit, result_line("success", false, "Invalid API key · Please run /login")})),
         "SignedOut started: Claude Code isn't signed in (run `claude` and /login)"},
        {"a login problem on standard error", output("", "Error: Not logged in\n", 1),
         "SignedOut not started: Claude Code isn't signed in (run `claude` and /login)"},
        {"is_error with subtype success", output(lines({kInit, result_line("success", true, "API Error: 500")}), "", 1),
         "Other started: the turn ended with an error (success): API Error: 500"},
        {"an error result without text takes standard error",
         output(lines({kInit, result_line("error_max_turns", true, "")}), "\n  first\nsecond\n", 1),
         "Other started: the turn ended with an error (error_max_turns): first"},
        {"an error result with nothing to say", output(lines({result_line("error_max_turns", true, nullptr)}), "", 1),
         "Other not started: the turn ended with an error (error_max_turns)"},
        {"an error text is cut to 200 characters",
         output(lines({kInit, result_line("error_during_execution", true, long_text)}), "", 1),
         "Other started: the turn ended with an error (error_during_execution): " + std::string(200, 'x')},
        {"denials from the system lines when the result lists none",
         output(lines({kInit,
                       {{"type", "system"}, {"subtype", "permission_denied"}, {"tool_name", "Bash"}},
                       {{"type", "system"}, {"subtype", "permission_denied"}},
                       denials_result})),
         "denied [Bash|a tool]: Done."},
        {"a denial object without a tool name", output(lines({kInit, unnamed_denial})), "denied [Bash|]: Done."},
        {"a result text is cut to 300 characters",
         output(lines({kInit, result_line("success", false, std::string(299, 'y') + "éé")})),
         "done: " + std::string(299, 'y') + "é"},
        {"only the last result line counts",
         output(lines({kInit, result_line("success", false, "first"), result_line("error_during_execution", true, "second")}),
                "", 1),
         "Other started: the turn ended with an error (error_during_execution): second"},
        {"lines that are not JSON, carriage returns",
         output("not json\r\n\r\n" + util::dump(kInit) + "\r\n" + util::dump(result_line("success", false, "ok")) + "\r\n"),
         "done: ok"},
        {"nothing written, exit 1, two lines on standard error", output("", "boom: the first\nthe second\n", 1),
         "Other not started: claude exited with Some(1) without a result: boom: the first"},
        {"ended by a signal, silent", output("", "", std::nullopt),
         "Other not started: claude exited with None without a result"},
        {"the init line, then an exit without a result", output(lines({kInit}), "", 1),
         "Other started: claude exited with Some(1) without a result"},
    };
    // The case name is streamed into each failed expectation, so a failure report names its row.
    for (const auto& c : cases) EXPECT_EQ(shown(resume::read_turn_result(c.output)), c.want) << c.name;
}

// tool_names reads only permission_denied system lines and skips the init line. A tool_name that
// is not a string, such as 7, becomes "a tool". tool_name_texts gives "" both for an object
// without a name and for a non-object such as 3.
TEST(TurnResult, DenialReaders) {
    const std::vector<Json> stream = {
        {{"type", "system"}, {"subtype", "permission_denied"}, {"tool_name", "Edit"}},
        {{"type", "system"}, {"subtype", "init"}},
        {{"type", "system"}, {"subtype", "permission_denied"}, {"tool_name", 7}},
    };
    EXPECT_EQ(resume::tool_names(stream), (std::vector<std::string>{"Edit", "a tool"}));
    EXPECT_EQ(resume::tool_name_texts(Json::array({Json{{"tool_name", "Bash"}}, Json::object(), 3})),
              (std::vector<std::string>{"Bash", "", ""}));
    EXPECT_FALSE(resume::is_permission_denied(Json::array()));
}
