// The checks around a trigger: the mode an agent may give it, its folder,
// its model, its stored run, and whether a caller descends from Claude Code
// (read from the real process table).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "resident/state/trigger_run.h"
#include "support/resident_process.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "trigger/ancestor.h"
#include "trigger/checks.h"
#include "util/encoding.h"
#include "util/files.h"

namespace fs = std::filesystem;
using namespace testing_support;
using util::Json;

namespace {

// The full refusal for bypassPermissions, returned whatever the session's own mode is, even
// bypassPermissions itself.
const std::string kNoBypass =
    "An agent can't make a trigger that bypasses permissions: only the person can choose that — in the Quillmere "
    "app, or with `quillmere trigger create … --mode bypassPermissions` typed on a terminal.";

// The expected refusal names the session's mode twice with the asked mode between.
std::string cap_sentence(const std::string& session, const std::string& asked) {
    return fmt::format(
        "A trigger made by an agent runs at most in the mode of the session that made it ({}); {} is more than that. "
        "Ask for {} or less, or ask the person to make it in the Quillmere app.",
        session, asked, session);
}

// The cases rank the modes plan, then default and dontAsk equal, then acceptEdits, then auto. A
// missing or blank ask and "manual" both mean default, and names are trimmed but case-sensitive. A
// refusal for an unknown name quotes the ask untrimmed, as "yolo " shows.
TEST(TriggerModes, AnAgentGetsAtMostItsSessionsMode) {
    struct Case {
        std::optional<std::string> asked;
        std::string session;
        std::string expected;  // the mode, or the refusal
        bool ok;
    };
    const Case cases[] = {
        {std::nullopt, "default", "default", true},
        {"  ", "acceptEdits", "default", true},
        {"dontAsk", "default", "dontAsk", true},  // equal ranks pass
        {"default", "dontAsk", "default", true},
        {" acceptEdits ", "auto", "acceptEdits", true},
        {"manual", "default", "default", true},
        {"plan", "plan", "plan", true},
        {"acceptEdits", "default", cap_sentence("default", "acceptEdits"), false},
        {std::nullopt, "plan", cap_sentence("plan", "default"), false},  // no mode asks for default
        {"auto", "acceptEdits", cap_sentence("acceptEdits", "auto"), false},
        {"bypassPermissions", "bypassPermissions", kNoBypass, false},
        {"Plan", "auto", "`Plan` isn't a permission mode (plan, default, dontAsk, acceptEdits, auto).", false},
        {"yolo ", "auto", "`yolo ` isn't a permission mode (plan, default, dontAsk, acceptEdits, auto).", false},
    };
    for (const auto& c : cases) {
        // The string_view points into the case's string, which outlives the call since cases lives
        // for the whole test.
        const auto asked = c.asked ? std::optional<std::string_view>(*c.asked) : std::nullopt;
        const auto result = trigger::check_mode(asked, c.session);
        SCOPED_TRACE(c.asked.value_or("(none)") + " in " + c.session);
        // ASSERT stops the test on a mismatch, so the next line never reads the alternative the
        // result doesn't hold.
        ASSERT_EQ(result.has_value(), c.ok) << (result ? *result : result.error());
        EXPECT_EQ(c.ok ? *result : result.error(), c.expected);
    }
    // An unknown name ranks as default does.
    EXPECT_EQ(trigger::mode_rank("no such mode"), trigger::mode_rank("default"));
}

TEST(TriggerFolders, MadeAbsoluteAndCanonical) {
    TempHome temp;
    // Canonical so that expected paths match check_folder's resolved results even when the
    // temporary folder sits behind a symlink.
    const fs::path base = fs::canonical(temp.path());
    fs::create_directories(base / "work" / "sub");
    fs::create_directories(base / "home" / "proj");
    fs::create_symlink(base / "work" / "sub", base / "link");
    write_file(base / "work" / "file.txt", "x");
    ScopedEnv home("HOME", (base / "home").string());
    const std::string current = (base / "work").string();

    struct Case {
        std::optional<std::string> given;
        std::string expected;
        bool ok;
    };
    // The cases show that a missing or blank folder means the current one, relative paths join the
    // current folder and are trimmed and normalized, symlinks are resolved, and "~" forms expand
    // to HOME. A missing folder's message shows the joined path unresolved, and a file gets a
    // message of its own.
    const Case cases[] = {
        {std::nullopt, current, true},
        {"  ", current, true},
        {"sub", (base / "work" / "sub").string(), true},
        {" sub/../sub/. ", (base / "work" / "sub").string(), true},
        {(base / "link").string(), (base / "work" / "sub").string(), true},
        {"~/proj", (base / "home" / "proj").string(), true},
        {"~~//proj", (base / "home" / "proj").string(), true},
        {"~", (base / "home").string(), true},
        {"missing", "The folder " + current + "/missing isn't on this computer.", false},
        {"file.txt", (base / "work" / "file.txt").string() + " isn't a folder.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given.value_or("(none)"));
        const auto given = c.given ? std::optional<std::string_view>(*c.given) : std::nullopt;
        const auto result = trigger::check_folder(given, current);
        ASSERT_EQ(result.has_value(), c.ok) << (result ? *result : result.error());
        EXPECT_EQ(c.ok ? *result : result.error(), c.expected);
    }
}

TEST(TriggerModels, AliasOrIdOfAtMostEightyAllowedBytes) {
    using resident::NameCheck;
    // A 20-byte prefix using '.', '_', '[' and ']' plus 60 letters reaches exactly the 80-byte
    // limit; 81 bytes fail.
    const std::string eighty = "claude-opus-4.5_[1m]" + std::string(60, 'a');
    ASSERT_EQ(eighty.size(), 80u);
    struct Case {
        std::optional<std::string> model;
        NameCheck expected;
    };
    // Spaces, a newline and non-ASCII bytes are refused, as is a leading '-', though a trailing
    // one passes.
    const Case cases[] = {
        {std::nullopt, NameCheck::Absent},      {"haiku", NameCheck::Valid},
        {eighty, NameCheck::Valid},             {std::string(81, 'a'), NameCheck::Invalid},
        {"a b", NameCheck::Invalid},            {"sonnet\n", NameCheck::Invalid},
        {"ópus", NameCheck::Invalid},           {"-x", NameCheck::Invalid},  // `claude` would take it for an option
        {"x-", NameCheck::Valid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model.value_or("(none)"));
        const auto model = c.model ? std::optional<std::string_view>(*c.model) : std::nullopt;
        EXPECT_EQ(resident::check_name(model), c.expected);
    }
}

TEST(TriggerRuns, WrittenWithEveryKeyAndReadBackWithDefaults) {
    trigger::TriggerRun run;
    run.folder = "/w";
    run.model = "haiku";
    run.mode = "plan";
    // write_run writes every key in a fixed order, with unset values as null and the agent
    // defaulted to "claude-code".
    EXPECT_EQ(util::dump(resident::write_run(run)),
              R"({"agent":"claude-code","folder":"/w","configDir":null,"claude":null,"path":null,"model":"haiku","mode":"plan"})");

    const auto back = resident::read_run(Json{{"run", resident::write_run(run)}});
    ASSERT_TRUE(back);
    EXPECT_EQ(back->folder, "/w");
    EXPECT_EQ(back->model, "haiku");
    EXPECT_EQ(back->mode, "plan");
    EXPECT_FALSE(back->config_dir);

    // Missing keys take defaults, an unknown mode name such as "Plan" reads as default, and a
    // "claude" that isn't text reads as absent.
    const auto sparse = resident::read_run(Json{{"run", {{"mode", "Plan"}, {"claude", 7}}}});
    ASSERT_TRUE(sparse);
    EXPECT_EQ(sparse->agent, "claude-code");
    EXPECT_EQ(sparse->folder, "");
    EXPECT_EQ(sparse->mode, "default");  // not a mode's name
    EXPECT_FALSE(sparse->claude);
    EXPECT_EQ(resident::read_run(Json{{"run", {{"mode", "manual"}}}})->mode, "default");

    // read_run gives nothing unless the object has a "run" that is itself an object.
    EXPECT_FALSE(resident::read_run(Json()));
    EXPECT_FALSE(resident::read_run(Json{{"kind", "trigger"}}));
    EXPECT_FALSE(resident::read_run(Json{{"run", "here"}}));
}

TEST(TriggerIds, HexTextIsTwoLowerCaseDigitsAByte) {
    // The explicit length keeps the leading NUL byte, which the literal alone would end on.
    EXPECT_EQ(util::hex_text(std::string("\x00\xff\x10\xab", 4)), "00ff10ab");
    EXPECT_EQ(util::hex_text(""), "");
}

// ---------------------------------------------------------------- ancestry

TEST(ClaudeAncestor, WhatCountsAsClaudeCode) {
    // The cases show what counts: a final name of exactly "claude", a program under
    // claude/versions, or one inside a claude-code folder; near names, a ".exe" suffix, a "claude"
    // folder above another program, or an empty path don't.
    const std::pair<std::string, bool> cases[] = {
        {"/usr/local/bin/claude", true},
        {"claude", true},
        {"/home/a/.local/share/claude/versions/2.1.348", true},
        {"/usr/lib/node_modules/@anthropic-ai/claude-code/cli.js", true},
        {"/opt/claude-code/cli", true},
        {"/usr/bin/claudette", false},
        {"/usr/bin/claude.exe", false},
        {"/claude/bin/node", false},
        {"", false},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(trigger::is_claude_path(path), expected) << path;
}

TEST(ClaudeAncestor, UnknownAndGoneProcesses) {
    // Process 0 is reported as an unknown process rather than nothing; 1 << 30 is above Linux's
    // largest possible pid_max of 2^22, so no such process exists.
    EXPECT_EQ(trigger::claude_ancestor(0), "an unknown process");
    EXPECT_EQ(trigger::claude_ancestor(1 << 30), std::nullopt);  // beyond any process id
}

class ClaudeAncestorTree : public ::testing::Test {
protected:
    // A copy of a system program under another name in the test's folder.
    fs::path copy_as(const fs::path& program, const std::string& name) {
        // Canonical so the copy's path matches what the process table reports for it.
        const fs::path copy = fs::canonical(home.path()) / name;
        fs::copy_file(program, copy);
        // Replacing the permissions with owner_all (0700) makes sure the copy can be run by the
        // test's user.
        fs::permissions(copy, fs::perms::owner_all);
        return copy;
    }

    // The first child of the process, once it has one.
    static pid_t child_of(pid_t parent) {
        pid_t child = 0;
        wait_until([&] {
            // The children file lists the thread's children separated by spaces; atoi takes the
            // first number, and an empty file gives 0, so waiting goes on until a child appears.
            const std::string children = read_file(fmt::format("/proc/{}/task/{}/children", parent, parent));
            child = static_cast<pid_t>(std::atoi(children.c_str()));
            return child > 0;
        });
        // If no child appeared in time this is 0, which the caller checks.
        return child;
    }

    TempHome home;
};

TEST_F(ClaudeAncestorTree, FindsTheClaudeParentPastANameWithParentheses) {
    const fs::path claude = copy_as("/bin/sh", "claude");
    // A name that a reader stopping at the first ")" would take for a process
    // in state S whose parent is 1.
    const fs::path odd = copy_as("/bin/sleep", "x) S 1 (y");
    Program::Options options;
    options.program = claude.string();
    // Single quotes keep the spaces and parentheses in the path together; "; true" gives the shell
    // a command after the sleeper, so it waits as the parent and doesn't replace itself with the
    // sleeper.
    options.args = {"-c", "'" + odd.string() + "' 30; true"};
    Program shell(home.path(), options);
    const pid_t sleeper = child_of(shell.pid());
    ASSERT_GT(sleeper, 0);
    // The shell's child is a copy of the shell until it has run the program.
    std::optional<trigger::ProcessInfo> info;
    // Right after the fork the child still runs the shell's program, so this waits until the path
    // is the odd copy before checking its parent.
    ASSERT_TRUE(wait_until([&] {
        info = trigger::process_info(sleeper);
        return info && info->path == odd.string();
    })) << (info ? info->path : "gone");

    EXPECT_EQ(info->parent, shell.pid());
    // The walk starts at the given process itself, so both the sleeper and the shell report the
    // shell's path.
    EXPECT_EQ(trigger::claude_ancestor(sleeper), claude.string());
    EXPECT_EQ(trigger::claude_ancestor(shell.pid()), claude.string());
}

TEST_F(ClaudeAncestorTree, AReplacedClaudeStillCounts) {
    // A copy of sleep named "claude" is enough, since the check goes by the program's path.
    const fs::path claude = copy_as("/bin/sleep", "claude");
    Program::Options options;
    options.program = claude.string();
    options.args = {"30"};
    Program running(home.path(), options);
    ASSERT_TRUE(wait_until([&] {
        const auto info = trigger::process_info(running.pid());
        return info && info->path == claude.string();
    }));
    // A self-update replaces the file under the running program.
    fs::remove(claude);
    // Linux shows a removed program's exe link with a " (deleted)" suffix; the checks require
    // process_info to report the original path without it and still count it as claude.
    ASSERT_TRUE(wait_until([&] { return !fs::exists(claude); }));
    EXPECT_EQ(trigger::process_info(running.pid())->path, claude.string());
    EXPECT_EQ(trigger::claude_ancestor(running.pid()), claude.string());
}

}  // namespace
