// `quillmere hook stop | prompt`, run as the real program: when it asks the
// resident at all, what it asks, and the answer it prints.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "support/fake_resident.h"
#include "support/resident_process.h"
#include "support/run_program.h"
#include "support/temp_home.h"
#include "wake/handover.h"

using namespace testing_support;
using util::Json;

namespace {

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

const std::string prompt_lead =
    "[Quillmere] While this session waited at its prompt, Quillmere queued these wakes for it (no background "
    "`quillmere wait` was running). They come with the person's prompt — answer the person first; the wakes are "
    "context.";

ProgramResult hook(const std::string& word, const std::string& input, Env env = {}) {
    ProgramRun run;
    run.args = {"hook", word};
    run.input = input;
    // Nothing of the session this test may run in reaches the hook.
    run.env = {{"QUILLMERE_TOKEN_STORE", "file"},
               {"QUILLMERE_IDLE_S", "60"},
               {"CLAUDE_CONFIG_DIR", std::nullopt},
               {"QUILLMERE_RESUME_TURN", std::nullopt}};
    run.env.insert(run.env.end(), env.begin(), env.end());
    return run_program(run);
}

// A state file whose queue holds the given items.
void write_state(const TempHome& home, const Json& queue) {
    const Json state = {{"version", 1}, {"grants", Json::object()}, {"subs", Json::object()}, {"queue", queue},
                        {"seen", Json::array()}, {"paused", nullptr}, {"wakelog", Json::array()},
                        {"attention", Json::array()}, {"courierOff", nullptr}, {"signedOut", Json::array()},
                        {"store", "file"}};
    write_file(home.file("state.json"), util::dump_pretty(state));
}

Json item(const std::string& session, Json taken_at = nullptr) {
    const std::string id = "d-" + session;
    return {{"id", id}, {"space", "personal"}, {"sub", "w-" + session}, {"session", session}, {"at", 1},
            {"d", {{"id", id}, {"kind", "wake"}, {"lines", "CI failed for " + session}}}, {"takenAt", std::move(taken_at)}};
}

// Every case must leave the program silent with exit code 0 and no resident.lock in the home, so
// the hook neither answered nor started a resident.
TEST(HookCommand, StartsNothingWhenNothingIsQueuedForTheSession) {
    struct Case {
        std::string name;
        std::string input;
        std::optional<Json> queue;  // none: no state file
    };
    const Json queued_for_s = Json::array({item("S")});
    // Built as 70,000 opening brackets followed by 70,000 closing ones, giving a 140,000-character
    // nested array used as the value of permission_mode.
    const std::string deep = std::string(70000, '[') + std::string(70000, ']');
    // The NUL case passes an explicit length of 20: the JSON object is 18 characters, then the NUL
    // and the x. "S " with a trailing space must not match session S, so session matching is
    // exact. A queue given as an object keyed "0" is not read as a list. An item with a numeric
    // takenAt counts as already handed over.
    const Case cases[] = {
        {"input nested 70,000 levels", R"({"session_id":"S","permission_mode":)" + deep + "}", queued_for_s},
        {"a NUL byte after the value", std::string("{\"session_id\":\"S\"}\0x", 20), queued_for_s},
        {"empty input", "", queued_for_s},
        {"not JSON", "stop", queued_for_s},
        {"an array", R"([{"session_id":"S"}])", queued_for_s},
        {"no session_id", R"({"sessionId":"S"})", queued_for_s},
        {"a number as session_id", R"({"session_id":5})", queued_for_s},
        {"an empty session_id", R"({"session_id":""})", queued_for_s},
        {"no state file", R"({"session_id":"S"})", std::nullopt},
        {"the item was taken", R"({"session_id":"S"})", Json::array({item("S", 1700000000000)})},
        {"an item of another session", R"({"session_id":"S"})", Json::array({item("T"), item("S ")})},
        {"a queue that is no list", R"({"session_id":"S"})", Json{{"0", item("S")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        // A case with no queue writes no state file at all.
        if (c.queue) write_state(home, *c.queue);
        const ProgramResult result = hook("stop", c.input);
        EXPECT_EQ(result.code, 0);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
        // No resident.lock means no resident was started for this input.
        EXPECT_FALSE(std::filesystem::exists(home.file("resident.lock")));
    }
}

// A FakeResident already listens on the home's socket. For each case the test checks the one take
// request the hook sends and how the hook prints the reply. The word given on the command line
// sets both "by" and the shape of the answer, whatever hook_event_name says. Both
// CLAUDE_CONFIG_DIR and QUILLMERE_RESUME_TURN are trimmed. " /home/p/.claude " becomes
// "/home/p/.claude" and an empty value becomes null. RESUME_TURN "0" gives resumed true, while
// blank "  " gives false. permission_mode is passed through as any JSON value, and cwd is not
// forwarded.
TEST(HookCommand, AsksAListeningResidentAndAnswersInTheFormOfItsWord) {
    const std::string text = "Wake: \"CI failed\"\non main";
    struct Case {
        std::string name;
        std::string word;
        std::string input;
        Env env;
        std::string request;  // the take request
        Json answer;
    };
    const Case cases[] = {
        {"stop, bare input",
         "stop",
         R"({"session_id":"S"})",
         {},
         R"({"session":"S","by":"stop hook","mode":null,"event":null,"configDir":null,"resumed":false,"v":2,"id":2,"op":"take"})",
         {{"decision", "block"}, {"reason", text}}},
        {"stop answers as stop whatever the event",
         "stop",
         R"({"session_id":"S","hook_event_name":"UserPromptSubmit","permission_mode":{"odd":1},"cwd":"/x"})",
         {{"QUILLMERE_RESUME_TURN", "0"}, {"CLAUDE_CONFIG_DIR", " /home/p/.claude "}},
         R"({"session":"S","by":"stop hook","mode":{"odd":1},"event":"UserPromptSubmit","configDir":"/home/p/.claude","resumed":true,"v":2,"id":2,"op":"take"})",
         {{"decision", "block"}, {"reason", text}}},
        {"prompt",
         "prompt",
         R"({"session_id":"S","hook_event_name":"Stop","permission_mode":"plan"})",
         {{"QUILLMERE_RESUME_TURN", "  "}, {"CLAUDE_CONFIG_DIR", ""}},
         R"({"session":"S","by":"prompt hook","mode":"plan","event":"Stop","configDir":null,"resumed":false,"v":2,"id":2,"op":"take"})",
         {{"hookSpecificOutput", {{"hookEventName", "UserPromptSubmit"}, {"additionalContext", prompt_lead + "\n\n" + text}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        // Every case gets the same successful reply, so only the request and the printed form
        // differ between cases.
        FakeResident resident(socket_in(home.path()), [&](const FakeLocalRequest&) {
            return FakeReply::with({{"ok", true}, {"text", text}, {"items", Json::array()}});
        });
        // Each case's env is appended after the defaults in hook(). The second case relies on its
        // QUILLMERE_RESUME_TURN and CLAUDE_CONFIG_DIR taking effect over the unset defaults.
        const ProgramResult result = hook(c.word, c.input, c.env);
        EXPECT_EQ(result.code, 0);
        // The answer is printed as compact JSON followed by one newline.
        EXPECT_EQ(result.out, util::dump(c.answer) + "\n");
        EXPECT_EQ(result.err, "");
        const auto requests = resident.requests();
        // Each hook run asks the resident exactly once.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(util::dump(requests[0].request), c.request);
    }
}

// Replies whose text is empty, not a string or missing, and replies with ok false, must all print
// nothing. No state file is written here, yet a listening resident is still asked once. This
// differs from the no-state-file case above, where no resident ran.
TEST(HookCommand, PrintsNothingWithoutATextToHandOver) {
    const Json replies[] = {
        {{"ok", true}, {"text", ""}},
        {{"ok", true}, {"text", 5}},
        {{"ok", true}},
        {{"ok", false}, {"message", "take is not available yet"}, {"text", "not for the hook"}},
    };
    for (const auto& reply : replies) {
        SCOPED_TRACE(util::dump(reply));
        TempHome home;
        FakeResident resident(socket_in(home.path()), [&](const FakeLocalRequest&) { return FakeReply::with(reply); });
        const ProgramResult result = hook("prompt", R"({"session_id":"S"})");
        EXPECT_EQ(result.code, 0);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(resident.requests().size(), 1u);
    }
}

// No resident runs at first. An untaken queued item for S makes the stop hook start one, take the
// item and print it. The second run then talks to that still-running resident and receives
// nothing.
TEST(HookCommand, StartsTheResidentForAnUntakenItemAndHandsItOverOnce) {
    TempHome home;
    Json untaken = item("S");
    untaken.erase("takenAt");  // a missing "takenAt" counts as untaken
    write_state(home, Json::array({item("T"), untaken}));

    const ProgramResult first = hook("stop", R"({"session_id":"S","permission_mode":"default"})");
    EXPECT_EQ(first.code, 0);
    EXPECT_EQ(first.err, "");
    const Json delivery = untaken["d"];
    // The expected reason is the handover text of S's single delivery, the item's "d" object. T's
    // item is not included.
    const Json answer = {{"decision", "block"}, {"reason", wake::handover_text(std::span(&delivery, 1))}};
    EXPECT_EQ(first.out, util::dump(answer) + "\n");
    EXPECT_NE(first.out.find("CI failed for S"), std::string::npos);
    // A zero-wait connect succeeds, so the resident the hook started is still listening after the
    // hook exits.
    EXPECT_TRUE(Client::connect(socket_in(home.path()), 0ms).has_value());

    // The item is handed: the next turn finds nothing, from the resident that still runs.
    const ProgramResult second = hook("prompt", R"({"session_id":"S"})");
    EXPECT_EQ(second.code, 0);
    EXPECT_EQ(second.out, "");
    // Ends the resident the hook started so it does not outlive the temporary home.
    stop_resident(home.path());
}

}  // namespace
