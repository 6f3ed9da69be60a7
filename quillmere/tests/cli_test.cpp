// The command line's front door, run as the real program: help, version,
// unknown commands and the usage checks made before any connection.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string_view>

#include "main/command_table.h"
#include "support/run_program.h"
#include "support/temp_home.h"
#include "util/build_config.h"

using namespace testing_support;

namespace {

// The usage text as a person reads it; {site} stands for the built-in web site address.
constexpr std::string_view usage_golden = R"GOLDEN(quillmere — Quillmere's local program ({site}/account/quillmere)

  Without --team every command is your Personal space; --team <slug> is one of your teams (`quillmere status` lists them).

  quillmere login  [--team <id|slug|personal>] [--no-browser] sign in with Dovralin: every space you're in (one grant
                                                             each), or --team just that one
  quillmere logout --team <…>
  quillmere status [--json]                                    connections, tokens, what this computer holds
  quillmere log [-n 50]                                        the local log (deliveries, wakes, refreshes)
  quillmere mcp [--team <…>]                                   the local MCP server (stdio) for an agent
  quillmere test [--team <…>] [--note <text>] [--in <seconds>] send a test event (kind test): a session waiting for
                                                               kinds ["test"] wakes — no webhook needed
  quillmere wait <condition… | wait id> [--team <…>] [--for <minutes>]
                                                               block until it happens; print the wake; exit 0
                                                               (10 timed out, 11 cancelled, 12 paused, 13 not signed in,
                                                               14 still waiting: it stops by itself after 25 minutes —
                                                               --for, at most 115 — before Claude Code's limit for
                                                               background commands; run it again, nothing is lost)
  quillmere subscribe <condition…> [--team <…>]                a standing subscription; prints its id
      (wait / subscribe: --delivery auto | resume | live | never — live / never: a closed session is never resumed)
  quillmere cancel <id> [--team <…>]
  quillmere types [platform] [--team <…>] [--json]            the event names to wait for: kinds, every platform's
                                                               types and their fields (github, gitlab, bitbucket, jira,
                                                               sentry, linear, generic); --team: what its sources sent
  quillmere listen --exec <cmd> [--team <…>] [--session <id>] [condition…]
                                                               run <cmd> once per wake (the wake text on stdin)
  quillmere hook stop | prompt                                 Claude Code's Stop / UserPromptSubmit hook (JSON on stdin)
  quillmere hooks install|uninstall [--settings <file>] [--yes] [--only stop|prompt]
  quillmere stop                                               stop the resident process
  quillmere pause | resume                                     pause / resume every wake on this computer (kept)
  quillmere courier on | off                                   deliver into open Claude Code sessions through a
                                                               courier (one small model call per wake; on by default)
  quillmere trigger create --name <n> --prompt <text | @file> [--team <…>] [--folder <dir>] [--mode <m>]
                   [--model <m>] [--each] [--days <n>] <condition…>
                                                               when it happens, start a NEW Claude Code session in the
                                                               folder with that task (once, or --each time); --mode:
                                                               plan | default | dontAsk | acceptEdits | auto, or
                                                               bypassPermissions typed on a terminal and confirmed
  quillmere trigger list [--team <…>] [--json]  ·  trigger cancel | pause | resume <id> [--team <…>]
  quillmere daemon install | uninstall | status [--json]       start the resident process at login and keep it up
                                                               (macOS: launchd agent dev.dovralin.quillmere;
                                                               Linux: systemd user unit quillmere.service)

A condition: kind=ci.finished conclusion=failure,timed_out branch=main commit=3f2a9c1 source=acme/web
             kind=push · kind=pr.merged number=42 · kind=issue.moved issue=ACME-88 (kinds: any platform)
             kind=test (only a test event: `quillmere test`)
             type=workflow_run (GitHub) · type=repo:push (Bitbucket) · type=pipeline (GitLab): `quillmere types`
             why="…" hours=24 in=30 (minutes) at=<ISO> ignore=<login> outside-text=true field^=prefix
)GOLDEN";

// Substitutes the build's site address for the first `{site}`, which the golden holds once, in its
// first line. If the placeholder were missing, find would return npos and std::string::replace
// would throw std::out_of_range, failing the test loudly rather than comparing a wrong text.
std::string expected_usage() {
    std::string text(usage_golden);
    const std::string placeholder = "{site}";
    text.replace(text.find(placeholder), placeholder.size(), util::build::site_url);
    return text;
}

// Walks the command table as the program sees it. Each word may appear once. find_command must
// return the address of that very entry, not an equal copy. A non-empty usage must read as the
// golden lines do: two spaces, "quillmere", the word, a space, and a closing newline. Entries with
// an empty usage are exempt from the format checks.
TEST(CommandTable, EachWordOnceAndEachUsageUnderItsOwnWord) {
    std::set<std::string_view> words;
    for (const auto& command : main::command_table()) {
        EXPECT_TRUE(words.insert(command.word).second) << command.word << " is in the table twice";
        EXPECT_EQ(main::find_command(command.word), &command);
        if (command.usage.empty()) continue;
        EXPECT_TRUE(command.usage.starts_with("  quillmere " + std::string(command.word) + " ")) << command.usage;
        EXPECT_TRUE(command.usage.ends_with("\n")) << command.word;
    }
    // Lookup is case-sensitive: "Status" finds nothing, which is also why it counts as an unknown
    // command below.
    EXPECT_EQ(main::find_command("Status"), nullptr);
    // usage_line gives the table's line without its two-space indent but keeps the newline. The
    // hooks line has no description column, so the whole line is the command form.
    EXPECT_EQ(main::usage_line("hooks"), "quillmere hooks install|uninstall [--settings <file>] [--yes] [--only stop|prompt]\n");
}

// Running with no words at all prints the full usage on stdout and exits 0. ASSERT_EQ stops the
// test there if the text differs, so the line count below only runs on the exact golden.
TEST(Cli, UsageTextIsFortyEightLinesWithAlignedDescriptions) {
    const ProgramResult result = run_program(std::vector<std::string>{});
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.err, "");
    ASSERT_EQ(result.out, expected_usage());
    std::size_t lines = 0;
    // Counts newline characters, so the final newline counts as a line: the golden's last line
    // ends in "\n", and losing that newline would make it 47.
    for (char c : result.out) lines += c == '\n';
    EXPECT_EQ(lines, 48u);
    EXPECT_TRUE(result.out.ends_with("field^=prefix\n"));
}

// Help is recognised before the first word is looked up or checked. "-h" or "--help" anywhere
// wins, even after an unknown word ("Status"), in the place of an option's value ("--team -h") or
// after stray words ("stop x"). "help" itself ignores any words after it. Every spelling prints
// the same usage on stdout, exits 0 and writes nothing to stderr.
TEST(Cli, HelpIsAskedBeforeTheCommandIsChosen) {
    const std::string usage = expected_usage();
    const std::vector<std::vector<std::string>> asks = {
        {"help"}, {"help", "extra", "words"}, {"-h"}, {"--help"}, {"log", "-h"}, {"cancel", "--help"},
        {"wait", "--team", "-h"}, {"Status", "-h"}, {"stop", "x", "--help"}};
    for (const auto& words : asks) {
        const ProgramResult result = run_program(words);
        EXPECT_EQ(result.code, 0) << testing::PrintToString(words);
        EXPECT_EQ(result.out, usage) << testing::PrintToString(words);
        EXPECT_EQ(result.err, "") << testing::PrintToString(words);
    }
}

// An unrecognised first word, followed by "more" to show the rest is never read, exits 2 with
// nothing on stdout. The list covers a case change, the empty string, a flag that only follows a
// command, and near misses of "version" and "help", so there is no prefix or case-folding match.
TEST(Cli, UnknownCommandPrintsTheUsageOnStandardError) {
    const std::string usage = expected_usage();
    for (std::string word : {"Status", "frobnicate", "", "--json", "versions", "hel"}) {
        const ProgramResult result = run_program(std::vector<std::string>{word, "more"});
        EXPECT_EQ(result.code, 2) << word;
        EXPECT_EQ(result.out, "") << word;
        // The usage already ends in a newline, so the extra "\n" leaves one blank line after it on
        // stderr.
        EXPECT_EQ(result.err, "Unknown command `" + word + "`.\n\n" + usage + "\n") << word;
    }
}

// Every spelling prints the same single version line on stdout with exit 0. Words or options after
// it, even a valid --team, are ignored rather than rejected.
TEST(Cli, VersionInEachSpelling) {
    for (const auto& words : std::vector<std::vector<std::string>>{
             {"version"}, {"--version"}, {"-V"}, {"version", "extra"}, {"-V", "--team", "acme"}}) {
        const ProgramResult result = run_program(words);
        EXPECT_EQ(result.code, 0) << testing::PrintToString(words);
        EXPECT_EQ(result.out, "quillmere 0.6.9\n") << testing::PrintToString(words);
        EXPECT_EQ(result.err, "") << testing::PrintToString(words);
    }
}

// hook and hooks validate their sub-words before doing anything else. Matching is case-sensitive
// ("Stop", "--only=Prompt" fail), "--only" accepts only stop or prompt (so "both" fails), and an
// unknown or missing sub-word fails. Each prints its own one-line usage on stderr, not the full
// usage, and exits 2. The hook line has a parenthesised description, unlike its row in the golden.
TEST(Cli, HookAndHooksCheckTheirWordsFirst) {
    // A fresh temporary home gives the runs their own data folder; home.file names the paths
    // checked at the end.
    TempHome home;
    const std::string hook_usage = "quillmere hook stop | prompt   (Claude Code's Stop / UserPromptSubmit hook)\n";
    const std::string hooks_usage =
        "quillmere hooks install|uninstall [--settings <file>] [--yes] [--only stop|prompt]\n";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"hook"}, hook_usage},
        {{"hook", "start"}, hook_usage},
        {{"hook", "Stop"}, hook_usage},
        {{"hooks"}, hooks_usage},
        {{"hooks", "remove"}, hooks_usage},
        {{"hooks", "install", "--only", "both"}, hooks_usage},
        {{"hooks", "uninstall", "--only=Prompt"}, hooks_usage},
    };
    for (const auto& [words, usage] : cases) {
        const ProgramResult result = run_program(words);
        EXPECT_EQ(result.code, 2) << testing::PrintToString(words);
        EXPECT_EQ(result.err, usage) << testing::PrintToString(words);
        EXPECT_EQ(result.out, "") << testing::PrintToString(words);
    }
    // No socket file appears in the data folder after all seven runs, so none of them got far
    // enough to leave one there.
    EXPECT_FALSE(std::filesystem::exists(home.file("quillmere.sock")));
}

}  // namespace
