/*
 * Runs the hook in two phases: prepare makes a synchronous, loop-free attempt against a running
 * resident, and only when that cannot answer hands back an Invocation for run_hook, which runs
 * under the event loop and may start the resident. Both phases build the same "take" request from
 * the hook's JSON input and the environment, and both print through print_answer, which stays
 * silent on empty text. Every outcome but an unknown word exits with 0, so failures reach the
 * caller only as silence.
 */
#include "hook/command.h"

#include <chrono>
#include <cstdio>

#include "local/client.h"
#include "local/quick.h"
#include "resident/state/state_file.h"
#include "util/deadline.h"
#include "util/env.h"
#include "util/files.h"
#include "util/records.h"

namespace asio = boost::asio;
using util::Json;

namespace hook {

namespace {

// One deadline, fixed in prepare, covers both the quick attempt and the asynchronous one, because
// the Invocation carries the same time point.
constexpr auto deadline = std::chrono::seconds(8);

constexpr const char* usage = "quillmere hook stop | prompt   (Claude Code's Stop / UserPromptSubmit hook)";

constexpr const char* prompt_lead =
    "[Quillmere] While this session waited at its prompt, Quillmere queued these wakes for it (no background "
    "`quillmere wait` was running). They come with the person's prompt — answer the person first; the wakes are "
    "context.";

// Whether state.json holds a queue item of the session that nobody took yet.
bool queued_for(const std::string& session) {
    // A missing or unreadable state file counts as nothing queued, so the hook ends without
    // starting a resident.
    auto bytes = util::read_file(util::state_path());
    return bytes && *bytes && resident::queued_for_session(**bytes, session);
}

// A missing or non-string session_id gives "", which prepare treats as nothing to do.
std::string session_of(const Json& input) { return util::as_str(util::field(input, "session_id")).value_or(""); }

Json take_args(const std::string& word, const Json& input) {
    const auto config_dir = util::env_var("CLAUDE_CONFIG_DIR");
    // "resumed" is true whenever QUILLMERE_RESUME_TURN is set, whatever its value; an unset config
    // folder is sent as null.
    return {{"session", session_of(input)},
            {"by", word == "stop" ? "stop hook" : "prompt hook"},
            {"mode", util::field_or_null(input, "permission_mode")},
            {"event", util::field_or_null(input, "hook_event_name")},
            {"configDir", util::text_or_null(config_dir)},
            {"resumed", util::env_var("QUILLMERE_RESUME_TURN").has_value()}};
}

std::string text_of(const util::Result<Json>& reply) {
    // A failed call and a reply without a "text" string both give empty text, which prints
    // nothing.
    return reply ? util::as_str(util::field(*reply, "text")).value_or("") : std::string();
}

// Connects (starting the resident when need be) and asks for the session's wakes.
asio::awaitable<std::string> ask_resident(Json args) {
    auto conn = co_await local::connect_or_start();
    // When no connection can be made or started, the result is empty text and the hook stays
    // silent.
    if (!conn) co_return std::string();
    auto reply = co_await local::call(*conn, "take", std::move(args));
    co_return text_of(reply);
}

// The exchange within the deadline; the exchange is cancelled when the
// deadline comes first.
asio::awaitable<std::string> ask_within_deadline(Json args, local::Deadline until) {
    // An empty optional means the deadline won; it too becomes empty text.
    auto answer = co_await util::until_deadline(until, ask_resident(std::move(args)));
    co_return answer.value_or(std::string());
}

std::string answer_line(const std::string& word, const std::string& text) {
    Json answer;
    // "stop" answers with a block decision whose reason is the wakes text; "prompt" puts
    // prompt_lead, a blank line and the text into the UserPromptSubmit additional context.
    if (word == "stop") {
        answer = {{"decision", "block"}, {"reason", text}};
    } else {
        answer = {{"hookSpecificOutput",
                   {{"hookEventName", "UserPromptSubmit"}, {"additionalContext", std::string(prompt_lead) + "\n\n" + text}}}};
    }
    // The answer is one compact JSON object on a single line, ended by a line feed.
    return util::dump(answer) + "\n";
}

void print_answer(const std::string& word, const std::string& text) {
    if (text.empty()) return;
    const std::string line = answer_line(word, text);
    std::fwrite(line.data(), 1, line.size(), stdout);
}

}  // namespace

std::variant<int, Invocation> prepare(std::string word) {
    if (word != "stop" && word != "prompt") {
        std::fprintf(stderr, "%s\n", usage);
        return 2;
    }
    Json input = util::read_stdin_json();
    const std::string session = session_of(input);
    // Input that is not JSON, or names no session, ends quietly with 0.
    if (session.empty()) return 0;
    const auto until = std::chrono::steady_clock::now() + deadline;
    local::QuickStart start = local::quick_connect(until);
    // A quick connection answers here without an event loop; its result, even empty, ends the
    // hook.
    if (start.conn) {
        print_answer(word, text_of(local::quick_call(*start.conn, "take", take_args(word, input), until)));
        return 0;
    }
    // A quick attempt that failed with an error also ends silently rather than trying to start a
    // resident.
    if (start.error) return 0;
    // A resident that listens gets the session's report whatever is queued,
    // so state.json (parsed whole when it names the session) is read only
    // when none does.
    if (!start.listened && !queued_for(session)) return 0;
    // Only this path needs run_hook, which may start or replace the resident.
    return Invocation{std::move(word), std::move(input), until};
}

asio::awaitable<int> run_hook(Invocation hook) {
    const std::string text = co_await ask_within_deadline(take_args(hook.word, hook.input), hook.until);
    print_answer(hook.word, text);
    co_return 0;
}

}  // namespace hook
