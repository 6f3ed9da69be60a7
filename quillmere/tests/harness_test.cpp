// ClaudeCode as the wake delivery uses it: the live-session lookup over the
// stand-in's listings, the resume command, the hint and the courier's mode.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "resume/harness.h"
#include "support/fake_claude.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "util/overloaded.h"

using resume::LiveSession;
using resume::ResumeView;
using testing_support::FakeClaude;
using testing_support::ScopedEnv;
using testing_support::TempHome;
using util::Json;

namespace {

// Renders a LiveSession as one comparable string: "unknown: " plus the message, "closed", or "open
// <status> at <address or -> pid <pid or ->".
std::string shown(const LiveSession& live) {
    return std::visit(util::Overloaded{
                          [](const LiveSession::Unknown& unknown) { return "unknown: " + unknown.message; },
                          [](const LiveSession::Closed&) { return std::string("closed"); },
                          [](const LiveSession::Open& open) {
                              return fmt::format("open {} at {} pid {}", open.status, open.address.value_or("-"),
                                                 open.pid ? std::to_string(*open.pid) : "-");
                          },
                      },
                      live.value);
}

class Harness : public ::testing::Test {
protected:
    // The view names session S in an existing work folder and a separate config folder. The
    // QUILLMERE_CLAUDE member sets the fake program as the claude the harness runs.
    Harness() {
        std::filesystem::create_directories(home.file("work"));
        view.agent = "claude-code";
        view.session = "S";
        view.folder = home.file("work").string();
        view.config_dir = home.file("cc").string();
    }

    // Every listed entry gets the view's config folder, so only the other fields decide whether
    // the entry matches.
    Json entry(Json fields) const {
        fields["configDir"] = *view.config_dir;
        return fields;
    }

    TempHome home;
    FakeClaude fake;
    ScopedEnv claude{"QUILLMERE_CLAUDE", FakeClaude::program().string()};
    ResumeView view;
    const resume::Harness& harness = resume::claude_code();
};

}  // namespace

TEST_F(Harness, FindsTheLiveSessionInTheListing) {
    const Json own = entry({{"sessionId", "S"}, {"pid", 4242}, {"name", "ours"}, {"status", "busy"}});
    const Json other_session = entry({{"sessionId", "T"}, {"pid", 5000}, {"name", "alike"}});
    struct Case {
        const char* name;
        Json scenario;
        std::string want;
    };
    // The pid 4242 passed to find_live_session marks the caller's own child, so that entry is
    // skipped. A missing status shows as "open", and the name is used as the address unless
    // another session has the same name. A non-positive pid counts as none. Non-object elements
    // and a non-string sessionId are ignored. A failed listing gives the trimmed first non-blank
    // line of stderr and the exit status written as Some(n), or as None when the process was
    // killed by a signal.
    const Case cases[] = {
        {"our own child passed over, the second entry found",
         {{"agents", {own, entry({{"sessionId", "S"}, {"pid", 4343}, {"name", "b"}, {"status", "idle"}})}}},
         "open idle at b pid 4343"},
        {"only our own child", {{"agents", {own}}}, "closed"},
        {"two sessions with the same name and no socket",
         {{"agents", {other_session, entry({{"sessionId", "S"}, {"pid", 5001}, {"name", "alike"}})}}},
         "open open at - pid 5001"},
        {"no status, no name, no pid", {{"agents", {entry({{"sessionId", "S"}})}}}, "open open at - pid -"},
        {"a negative pid counts as none",
         {{"agents", {entry({{"sessionId", "S"}, {"pid", -3}, {"name", "n"}})}}}, "open open at n pid -"},
        {"elements that are not the session's", {{"agents", {7, entry({{"sessionId", 1}}), other_session}}}, "closed"},
        {"an empty array", {{"agents", Json::array()}}, "closed"},
        {"a single object",
         {{"agentsScript", {{"silent", true}, {"steps", {{{"out", {{"sessionId", "S"}}}}}}}}},
         "unknown: `claude agents --json` isn't a list"},
        {"not JSON",
         {{"agentsScript", {{"silent", true}, {"steps", {{{"raw", "Sessions:\n  S\n"}}}}}}},
         "unknown: `claude agents --json` said something that isn't JSON"},
        {"an exit with a code",
         {{"agentsScript", {{"silent", true}, {"steps", {{{"err", "\n  agents broke\r\nmore\n"}}}}, {"exit", 1}}}},
         "unknown: `claude agents --json` exited with Some(1): agents broke"},
        {"killed by a signal",
         {{"agentsScript", {{"silent", true}, {"signal", 9}}}},
         "unknown: `claude agents --json` exited with None: "},
    };
    for (const auto& c : cases) {
        fake.set_scenario(c.scenario);
        EXPECT_EQ(shown(harness.find_live_session(view, {4242})), c.want) << c.name;
    }
}

TEST_F(Harness, ListsInTheSessionsFolderElseTheRoot) {
    fake.set_scenario({{"agents", Json::array()}});
    harness.find_live_session(view, {});
    ResumeView gone = view;
    gone.folder = home.file("no-longer-here").string();
    harness.find_live_session(gone, {});
    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 2u);
    // The listing runs in the session's folder with the view's config folder and
    // QUILLMERE_RESUME_TURN=1 in its environment. When the folder no longer exists, it runs from
    // the root instead.
    EXPECT_EQ(calls[0]["argv"], Json::array({FakeClaude::program().string(), "agents", "--json"}));
    EXPECT_EQ(calls[0]["cwd"], view.folder);
    EXPECT_EQ(calls[0]["CLAUDE_CONFIG_DIR"], *view.config_dir);
    EXPECT_EQ(calls[0]["QUILLMERE_RESUME_TURN"], "1");
    EXPECT_EQ(calls[1]["cwd"], "/");
}

TEST_F(Harness, WithoutClaudeNothingRuns) {
    ScopedEnv missing("QUILLMERE_CLAUDE", home.file("no-claude").string());
    EXPECT_EQ(shown(harness.find_live_session(view, {})), "unknown: claude wasn't found on this computer");
    const auto command = harness.resume_command(view, "plan", "hi");
    ASSERT_FALSE(command.has_value());
    const auto* failed = command.error().failed();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->message, "claude wasn't found on this computer");
    EXPECT_EQ(failed->kind, resume::TurnFailure::NotFound);
    // When the program is missing, the failure is reported before anything runs, so no call is
    // recorded.
    EXPECT_TRUE(fake.calls().empty());
}

TEST_F(Harness, ResumeCommandNeedsTheTranscriptAndTakesTheModeWhenItParses) {
    const auto gone = harness.resume_command(view, "plan", "hi");
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().failed()->message,
              fmt::format("the session's transcript is gone from {}/projects", *view.config_dir));
    EXPECT_EQ(gone.error().failed()->kind, resume::TurnFailure::SessionGone);

    // Writing a transcript under the config folder's projects directory lets resume_command
    // succeed from this point on.
    testing_support::write_file(home.file("cc") / "projects" / "-w" / "S.jsonl", "{}\n");
    for (const auto& [given, used] : std::vector<std::pair<std::string, std::string>>{
             {" plan ", "plan"}, {"acceptEdits", "acceptEdits"}, {"manual", "default"}, {"Plan", "default"}}) {
        const auto command = harness.resume_command(view, given, "- a list item");
        ASSERT_TRUE(command.has_value());
        EXPECT_EQ(command->program, FakeClaude::program());
        EXPECT_EQ(command->folder, view.folder);
        EXPECT_FALSE(command->input_pipe);
        // The "--" keeps a prompt that starts with "-" from being read as an option.
        EXPECT_EQ(command->args,
                  (std::vector<std::string>{"-p", "--resume", "S", "--permission-mode", used, "--permission-prompts",
                                            "none", "--output-format", "stream-json", "--verbose", "--",
                                            "- a list item"}));
        EXPECT_NE(std::ranges::find(command->env, std::pair<std::string, std::string>("CLAUDE_CONFIG_DIR",
                                                                                      *view.config_dir)),
                  command->env.end());
    }
}

TEST(ClaudeCode, HintAndCourierMode) {
    const resume::Harness& harness = resume::claude_code();
    ResumeView view;
    view.session = "0b8f5c1e-4d3c_9a7e.5f";
    view.folder = "/w/my project";
    EXPECT_EQ(harness.resume_hint(view), "cd '/w/my project' && claude --resume 0b8f5c1e-4d3c_9a7e.5f");
    view.config_dir = "/c/its config";
    view.folder = "/w";
    view.session = "x; rm -rf ~";
    // Only values that need it are single-quoted for the shell. A folder with a space and a
    // session with shell metacharacters are quoted, and plain ones are left bare. The config
    // folder is set inline before claude when one is given.
    EXPECT_EQ(harness.resume_hint(view), "cd /w && CLAUDE_CONFIG_DIR='/c/its config' claude --resume 'x; rm -rf ~'");

    for (const auto& [mode, courier] : std::vector<std::pair<std::string, std::string>>{
             {"acceptEdits", "default"}, {"plan", "default"}, {"nonsense", "default"},
             {" bypassPermissions\n", "bypassPermissions"}, {"default", "default"}})
        EXPECT_EQ(harness.resume_mode(mode), courier) << mode;
    EXPECT_EQ(harness.name(), "claude-code");
}
