// The pieces of a trigger's firing: the new session's id, its prompt and
// command line, the wake-log mark, the init line's session id and the check
// of where the trigger runs.

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include <fmt/format.h>

#include "support/fake_claude.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "trigger/checks.h"
#include "trigger/firing.h"

namespace fs = std::filesystem;
using namespace testing_support;
using resume::TurnFailure;
using util::Json;

namespace {

std::optional<std::string> env_value(const resume::EnvList& env, const std::string& name) {
    for (const auto& [key, value] : env)
        if (key == name) return value;
    return std::nullopt;
}

}  // namespace

TEST(TriggerFiring, TheSessionIdIsARandomVersion4Uuid) {
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string id = trigger::uuid_text();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(TriggerFiring, ThePromptIsTheTaskTheHeaderAndTheEventTrimmed) {
    EXPECT_EQ(trigger::prompt("  - fix the build\n", "Fix CI", "gab12", "\n  CI failed on main \n\n"),
              "- fix the build\n\n"
              "[Quillmere] This session was started by your Quillmere trigger “Fix CI” (gab12) for the event below. "
              "Nobody is at the keyboard: no one can answer a question, and anything that needs an approval is "
              "denied automatically. Don't start `quillmere wait` in it — Quillmere starts a new session for the next "
              "fire.\n\n"
              "CI failed on main");
}

TEST(TriggerFiring, TheCommandStartsANewSessionWithTheModelBeforeThePrompt) {
    trigger::TriggerRun run;
    run.folder = "/work/f";
    run.config_dir = "/cfg";
    run.path = "/opt/x/bin:/usr/bin";
    run.mode = "plan";
    struct Case {
        std::optional<std::string> model;
        std::vector<std::string> args;
    };
    const std::vector<std::string> head = {"-p", "--session-id", "S1", "--permission-mode", "plan",
                                           "--permission-prompts", "none", "--output-format", "stream-json",
                                           "--verbose"};
    auto with = [&](std::vector<std::string> tail) {
        std::vector<std::string> all = head;
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    for (const Case& c : {Case{"haiku", with({"--model", "haiku", "--", "- first line"})},
                          Case{std::nullopt, with({"--", "- first line"})}}) {
        run.model = c.model;
        const resume::Command command = trigger::fire_command(run, "/opt/claude/bin/claude", "S1", "- first line");
        EXPECT_EQ(command.program, fs::path("/opt/claude/bin/claude"));
        EXPECT_EQ(command.args, c.args);
        EXPECT_EQ(command.folder, fs::path("/work/f"));
        EXPECT_FALSE(command.input_pipe);
        EXPECT_EQ(env_value(command.env, "CLAUDE_CONFIG_DIR"), "/cfg");
        EXPECT_EQ(env_value(command.env, "PATH"), "/opt/claude/bin:/opt/x/bin:/usr/bin");
        EXPECT_EQ(env_value(command.env, "QUILLMERE_RESUME_TURN"), "1");
    }
    run.config_dir.reset();
    EXPECT_EQ(env_value(trigger::fire_command(run, "/c/claude", "S1", "go").env, "CLAUDE_CONFIG_DIR"), std::nullopt);
}

TEST(TriggerFiring, TheInitLineNamesTheSession) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"", std::nullopt},
        {"not json\n{\"type\":\"result\"}\n", std::nullopt},
        {"noise\r\n{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"A\"}\r\n", "A"},
        {"{\"type\":\"system\",\"subtype\":\"other\",\"session_id\":\"X\"}\n"
         "{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"B\"}\n"
         "{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"C\"}",
         "B"},
        {"{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":7}\n"
         "{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"D\"}\n",
         std::nullopt},
    };
    for (const auto& [output, expected] : cases) EXPECT_EQ(trigger::init_session_id(output), expected) << output;
}

TEST(TriggerFiring, TheNewestEntryOfTheItemIsMarkedFiring) {
    std::vector<Json> wakelog = {
        {{"id", "d1"}, {"outcome", "handed"}, {"by", "x"}, {"updatedAt", 1}},
        {{"id", "d1"}, {"outcome", "handed"}, {"by", "trigger claude-code"}, {"folder", "/f"}, {"updatedAt", 2}},
        {{"id", "d2"}, {"outcome", "queued"}},
    };
    const trigger::FiringMark mark{"gab12", "Fix CI", "S1", "/f", "plan", std::nullopt, 500};
    trigger::mark_firing(wakelog, "d1", mark, 900);
    EXPECT_EQ(util::dump(wakelog[0]), R"({"id":"d1","outcome":"handed","by":"x","updatedAt":1})");
    EXPECT_EQ(util::dump(wakelog[1]),
              R"({"id":"d1","outcome":"firing","by":"trigger claude-code","folder":"/f","updatedAt":900,)"
              R"("trigger":{"id":"gab12","name":"Fix CI","session":"S1","folder":"/f","mode":"plan","model":null,)"
              R"("at":500}})");
    const std::vector<Json> before = wakelog;
    trigger::mark_firing(wakelog, "d9", mark, 900);
    EXPECT_EQ(wakelog, before);
}

TEST(TriggerFiring, ARunIsCheckedBeforeItFires) {
    TempHome home;
    const fs::path folder = home.path() / "f";
    fs::create_directories(folder);
    ScopedEnv claude("QUILLMERE_CLAUDE", FakeClaude::program().string());

    trigger::TriggerRun run;
    run.folder = folder.string();
    const auto program = trigger::validate(run);
    ASSERT_TRUE(program.has_value());
    EXPECT_EQ(*program, FakeClaude::program());

    struct Case {
        std::string agent;
        std::string folder;
        std::optional<std::string> claude;
        std::string message;
        TurnFailure kind;
    };
    const std::string gone = (home.path() / "gone").string();
    const std::string missing = (home.path() / "no-claude").string();
    const std::vector<Case> cases = {
        {"codex", folder.string(), std::nullopt, "Quillmere starts only Claude Code sessions (this trigger names codex)",
         TurnFailure::NotRunnable},
        {"claude-code", gone, std::nullopt, fmt::format("the folder {} isn't on this computer", gone),
         TurnFailure::NotRunnable},
        {"claude-code", folder.string(), missing, "claude wasn't found on this computer", TurnFailure::NotFound},
    };
    for (const Case& c : cases) {
        ScopedEnv named("QUILLMERE_CLAUDE", c.claude.value_or(FakeClaude::program().string()));
        run.agent = c.agent;
        run.folder = c.folder;
        const auto refused = trigger::validate(run);
        ASSERT_FALSE(refused.has_value()) << c.message;
        const auto* failed = refused.error().failed();
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(failed->message, c.message);
        EXPECT_EQ(failed->kind, c.kind);
        EXPECT_FALSE(failed->started);
    }
}
