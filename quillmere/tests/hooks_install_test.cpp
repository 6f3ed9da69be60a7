/*
 * Tests the Claude Code settings editor in two layers. First, the functions from hook/install.h
 * are applied directly to parsed JSON: recognising the program's own hook commands, reading a
 * confirmation answer, phrasing the hook names and applying an install or uninstall in place.
 * Second, the built program's `hooks` subcommand is run on real files in a temporary home,
 * checking exact output, written bytes, file modes, symlinks and refusals that leave files
 * unchanged. Those runs also cover the confirmation the default settings file needs and the usage
 * line printed for malformed arguments. run_on_terminal drives the interactive prompt through
 * script(1) so the program sees a terminal.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include <filesystem>
#include <string>
#include <vector>

#include "hook/install.h"
#include "support/json_text.h"
#include "support/run_program.h"
#include "support/temp_home.h"
#include "util/json.h"
#include "util/text.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ProgramResult;
using testing_support::ProgramRun;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::TempHome;
using testing_support::write_file;
using testing_support::parse;
using util::Json;

// Holds every row of kHookTable. The phrase test shows these are the Stop and UserPromptSubmit
// rows.
const std::vector<hook::HookRow> kBoth(std::begin(hook::kHookTable), std::end(hook::kHookTable));

// The group the installer writes for one command: a single command hook with a timeout of 10. The
// command is pasted into JSON text unescaped, so it must not contain quotes or backslashes.
std::string group_of(const std::string& command) {
    return R"({"hooks":[{"type":"command","command":")" + command + R"(","timeout":10}]})";
}

// A hook entry counts as the program's own when it is an object whose string "command" is a
// program path, then "hook", then the requested word. Trailing spaces are allowed and a
// single-quoted path containing spaces still counts. Extra arguments, another word, another tool,
// a differently capitalised name, a non-string command, a missing command and a non-object entry
// do not count.
TEST(HooksInstall, RecognisesItsOwnHooks) {
    struct Case { std::string hook; std::string word; bool own; };
    const Case cases[] = {
        {R"({"command":"/usr/bin/quillmere hook stop"})", "stop", true},
        {R"({"command":"'/Apps/My quillmere/q' hook stop   "})", "stop", true},
        {R"({"command":"quillmere hook stop"})", "prompt", false},
        {R"({"command":"quillmere hook stop --quiet"})", "stop", false},
        {R"({"command":"other-tool hook stop"})", "stop", false},
        {R"({"command":"Quillmere hook stop"})", "stop", false},
        {R"({"command":7})", "stop", false},
        {R"({"type":"command"})", "stop", false},
        {R"("quillmere hook stop")", "stop", false},
    };
    for (const auto& c : cases) EXPECT_EQ(hook::command_of(parse(c.hook), c.word), c.own) << c.hook;
}

TEST(HooksInstall, ConfirmationAnswers) {
    // Only y or yes in lower case, or a bare capital Y, confirm; surrounding whitespace such as "
    // yes \n" is ignored. Empty, "n", "YES", "Yes" and "yess" are refusals.
    for (const char* yes : {"y", "Y", "yes", "  yes \n"}) EXPECT_TRUE(hook::confirms(yes)) << yes;
    for (const char* no : {"", "n", "YES", "Yes", "yess", "no"}) EXPECT_FALSE(hook::confirms(no)) << no;
}

TEST(HooksInstall, PhraseAndRows) {
    // Two rows are joined with "and" and use the plural "hooks"; a single row uses "hook".
    EXPECT_EQ(hook::hooks_phrase(kBoth), "Quillmere's Stop and UserPromptSubmit hooks");
    const auto prompt = hook::matching_entries(hook::kHookTable, "prompt");
    ASSERT_EQ(prompt.size(), 1u);
    EXPECT_EQ(hook::hooks_phrase(prompt), "Quillmere's UserPromptSubmit hook");
    EXPECT_EQ(hook::hooks_phrase(hook::matching_entries(hook::kHookTable, "stop")), "Quillmere's Stop hook");
}

TEST(HooksInstall, EditsOnlyItsOwnEntries) {
    // The group install is expected to write for Stop, given the program path "/new/quillmere"
    // passed to apply_hooks below.
    const std::string mine = group_of("/new/quillmere hook stop");
    struct Case {
        std::string name, before;
        bool install;
        std::optional<std::string> only;
        bool changed;
        std::string after;
    };
    // Install adds Stop before UserPromptSubmit. It replaces an own hook found under another
    // program path, and reports no change when the exact group is already present. Uninstall
    // removes own commands but keeps other hooks in the same group. A group whose list ends up
    // empty is dropped, and so is "hooks" once nothing is left in it. Groups that are not objects,
    // have no "hooks", or have a non-list "hooks" are kept untouched. An already empty group is
    // removed, which counts as a change. --only limits edits to the named event.
    const Case cases[] = {
        {"empty file", "{}", true, std::nullopt, true,
         R"({"hooks":{"Stop":[)" + mine + R"(],"UserPromptSubmit":[)" + group_of("/new/quillmere hook prompt") + "]}}"},
        {"moved program is replaced",
         R"({"hooks":{"Stop":[)" + group_of("/old/quillmere hook stop") + "]}}", true, "stop", true,
         R"({"hooks":{"Stop":[)" + mine + "]}}"},
        {"already installed", R"({"hooks":{"Stop":[)" + mine + "]}}", true, "stop", false,
         R"({"hooks":{"Stop":[)" + mine + "]}}"},
        {"shared group keeps the other hook",
         R"({"model":"x","hooks":{"Stop":[{"matcher":"","hooks":[{"type":"command","command":"/old/quillmere hook stop"},)"
         R"({"type":"command","command":"lint"}]}]}})",
         true, "stop", true,
         R"({"model":"x","hooks":{"Stop":[{"matcher":"","hooks":[{"type":"command","command":"lint"}]},)" + mine + "]}}"},
        {"uninstall leaves the other hook",
         R"({"hooks":{"Stop":[{"hooks":[{"command":"quillmere hook stop"},{"command":"lint"}]},)" + mine + "]}}",
         false, std::nullopt, true, R"({"hooks":{"Stop":[{"hooks":[{"command":"lint"}]}]}})"},
        {"uninstall of the last hooks drops \"hooks\"",
         R"({"a":1,"hooks":{"Stop":[)" + mine + R"(],"UserPromptSubmit":[)" + group_of("q/quillmere hook prompt") + R"(]},"b":2})",
         false, std::nullopt, true, R"({"a":1,"b":2})"},
        {"uninstall without hooks", R"({"a":1})", false, std::nullopt, false, R"({"a":1})"},
        {"odd groups stay", R"({"hooks":{"Stop":[5,{"x":1},{"hooks":"no"},{"hooks":[]}]}})", false, "stop", true,
         R"({"hooks":{"Stop":[5,{"x":1},{"hooks":"no"}]}})"},
        {"--only prompt leaves Stop alone", R"({"hooks":{"Stop":[{"hooks":[{"command":"quillmere hook stop"}]}]}})",
         true, "prompt", true,
         R"({"hooks":{"Stop":[{"hooks":[{"command":"quillmere hook stop"}]}],"UserPromptSubmit":[)" +
             group_of("/new/quillmere hook prompt") + "]}}"},
    };
    for (const auto& c : cases) {
        Json settings = parse(c.before);
        // With std::nullopt every row is selected; "stop" or "prompt" selects that row alone.
        auto rows = hook::matching_entries(hook::kHookTable, c.only);
        auto changes = hook::apply_hooks(settings, rows, c.install, "/new/quillmere");
        // Every shape in this table is editable, so apply_hooks must return a result.
        ASSERT_TRUE(changes) << c.name;
        EXPECT_EQ(changes->changed, c.changed) << c.name;
        // The whole edited document is compared through its dump, so other keys such as "model",
        // "a" and "b" must survive.
        EXPECT_EQ(util::dump(settings), util::dump(parse(c.after))) << c.name;
    }
}

// Refused shapes are a top-level array, "hooks" as a list, and an event whose value is an object.
// The third shows refusal is all or nothing: Stop is editable, but because UserPromptSubmit is
// not, Stop is left as it was too.
TEST(HooksInstall, RefusesShapesItCannotEditAndChangesNothing) {
    for (const char* text : {R"([1])", R"({"hooks":[]})", R"({"hooks":{"Stop":[],"UserPromptSubmit":{}}})"}) {
        Json settings = parse(text);
        EXPECT_FALSE(hook::apply_hooks(settings, kBoth, true, "quillmere")) << text;
        EXPECT_EQ(util::dump(settings), util::dump(parse(text)));
    }
}

// The real program, run on a settings file in a temporary folder.
class HooksCommand : public ::testing::Test {
protected:
    TempHome home;
    // The built binary's canonical path, shell-quoted, which is exactly what the installer puts
    // before " hook stop" in the commands it writes.
    const std::string program = util::shell_quote(fs::canonical(QUILLMERE_BIN).string());

    // Runs the program as `hooks` plus the given words. Unlike the hook runner in the other test,
    // it applies no default environment, so each test passes what it needs.
    ProgramResult hooks(std::vector<std::string> words,
                        std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
        ProgramRun run;
        run.args = {"hooks"};
        run.args.insert(run.args.end(), words.begin(), words.end());
        run.env = std::move(env);
        return run_program(run);
    }
};

// Install into a file whose folders do not exist yet. --yes is passed, and the second run shows
// that a named --settings file does not need it anyway.
TEST_F(HooksCommand, InstallWritesTheExactFileAndASecondRunHasIt) {
    const fs::path file = home.file("cfg/deep/settings.json");
    const ProgramResult first = hooks({"install", "--settings", file.string(), "--yes"});
    EXPECT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(first.err, "");
    // One line is printed per added hook, naming the event and the full command.
    EXPECT_EQ(first.out, "Added Quillmere's Stop and UserPromptSubmit hooks to " + file.string() + ":\n" +
                             "  Stop: " + program + " hook stop\n" + "  UserPromptSubmit: " + program +
                             " hook prompt\nClaude Code reads them in sessions started from now on.\n");
    const std::string written = read_file(file);
    // The file is written as pretty JSON with two-space indentation and a final newline.
    EXPECT_EQ(written, "{\n"
                       "  \"hooks\": {\n"
                       "    \"Stop\": [\n"
                       "      {\n"
                       "        \"hooks\": [\n"
                       "          {\n"
                       "            \"type\": \"command\",\n"
                       "            \"command\": " + util::dump(Json(program + " hook stop")) + ",\n"
                       "            \"timeout\": 10\n"
                       "          }\n"
                       "        ]\n"
                       "      }\n"
                       "    ],\n"
                       "    \"UserPromptSubmit\": [\n"
                       "      {\n"
                       "        \"hooks\": [\n"
                       "          {\n"
                       "            \"type\": \"command\",\n"
                       "            \"command\": " + util::dump(Json(program + " hook prompt")) + ",\n"
                       "            \"timeout\": 10\n"
                       "          }\n"
                       "        ]\n"
                       "      }\n"
                       "    ]\n"
                       "  }\n"
                       "}\n");

    // A repeat install reports the hooks as present and leaves the file byte for byte as before.
    const ProgramResult second = hooks({"install", "--settings", file.string()});
    EXPECT_EQ(second.code, 0);
    EXPECT_EQ(second.out, file.string() + " already has Quillmere's Stop and UserPromptSubmit hooks.\n");
    EXPECT_EQ(read_file(file), written);
}

// The lint hook shares a Stop group with an own hook. Uninstall keeps that group with lint alone,
// drops UserPromptSubmit entirely, and keeps "theme".
TEST_F(HooksCommand, UninstallRemovesOnlyItsOwnHooks) {
    const fs::path file = home.file("settings.json");
    write_file(file, R"({"theme":"dark","hooks":{"Stop":[{"hooks":[{"type":"command","command":"lint"},)"
                     R"({"type":"command","command":"/x/quillmere hook stop"}]}],)"
                     R"("UserPromptSubmit":[{"hooks":[{"type":"command","command":"/x/quillmere hook prompt"}]}]}})");
    const ProgramResult removed = hooks({"uninstall", "--settings", file.string()});
    EXPECT_EQ(removed.code, 0) << removed.err;
    EXPECT_EQ(removed.out, "Removed Quillmere's Stop and UserPromptSubmit hooks from " + file.string() + ".\n");
    const std::string after = read_file(file);
    // The file is expected to match dump_pretty of the remaining settings plus a trailing newline.
    EXPECT_EQ(after, util::dump_pretty(parse(
                         R"({"theme":"dark","hooks":{"Stop":[{"hooks":[{"type":"command","command":"lint"}]}]}})")) +
                         "\n");

    // Uninstalling something already absent succeeds with an "already doesn't have" message and no
    // change.
    const ProgramResult again = hooks({"uninstall", "--settings", file.string(), "--only", "prompt"});
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(again.out, file.string() + " already doesn't have Quillmere's UserPromptSubmit hook.\n");
    EXPECT_EQ(read_file(file), after);
}

// The link is relative and its target holds only whitespace, which install accepts as a file with
// no settings. The edit must go into the target, keep the target's 0640 mode, and leave the link
// pointing where it did.
TEST_F(HooksCommand, ASymlinkedSettingsFileStaysALink) {
    const fs::path target = home.file("real/settings.json");
    write_file(target, "  \n");
    chmod(target.c_str(), 0640);
    const fs::path link = home.file("claude/settings.json");
    fs::create_directories(link.parent_path());
    fs::create_symlink("../real/settings.json", link);

    const ProgramResult run = hooks({"install", "--settings", link.string(), "--only", "stop"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), "../real/settings.json");
    EXPECT_NE(read_file(target).find(program + " hook stop"), std::string::npos);
    // Masking with fs::perms::mask compares only the permission bits.
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::mask, fs::perms(0640));
    // Nothing is left beside the link.
    EXPECT_EQ(std::distance(fs::directory_iterator(link.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(HooksCommand, RefusalsLeaveTheFileAsItWas) {
    const fs::path file = home.file("settings.json");
    // A trailing comma makes the file invalid JSON.
    write_file(file, "{\"a\": 1,}");
    const ProgramResult bad = hooks({"install", "--settings", file.string()});
    EXPECT_EQ(bad.code, 1);
    // The error names the file, gives a parser reason in parentheses and ends with "nothing
    // changed", without exposing the parser's exception name.
    EXPECT_TRUE(bad.err.starts_with(file.string() + " isn't valid JSON (")) << bad.err;
    EXPECT_TRUE(bad.err.ends_with("); nothing changed.\n")) << bad.err;
    EXPECT_EQ(bad.err.find("json.exception"), std::string::npos);
    EXPECT_EQ(read_file(file), "{\"a\": 1,}");

    // A path below a regular file cannot be written.
    const fs::path blocked = file / "settings.json";
    // The target lies below an existing regular file, and the failure is reported as a write
    // error.
    const ProgramResult unwritable = hooks({"install", "--settings", blocked.string()});
    EXPECT_EQ(unwritable.code, 1);
    EXPECT_EQ(unwritable.err, "Could not write " + blocked.string() + ".\n");

    // A file that exists but cannot be read is not replaced.
    const fs::path folder = home.file("a-folder");
    fs::create_directories(folder);
    // Reading a directory fails with the system's "Is a directory" text, and the directory is left
    // in place.
    const ProgramResult unreadable = hooks({"install", "--settings", folder.string()});
    EXPECT_EQ(unreadable.code, 1);
    EXPECT_EQ(unreadable.err, "Could not read " + folder.string() + " (Is a directory); nothing changed.\n");
    EXPECT_TRUE(fs::is_directory(folder));

    // Links that lead round in a loop stay links.
    const fs::path loop = home.file("loop-a");
    fs::create_symlink("loop-b", loop);
    fs::create_symlink("loop-a", home.file("loop-b"));
    // Each link points at the other, so resolving fails with the system's loop text; neither link
    // is replaced.
    const ProgramResult looped = hooks({"install", "--settings", loop.string()});
    EXPECT_EQ(looped.code, 1);
    EXPECT_EQ(looped.err, "Could not read " + loop.string() + " (Too many levels of symbolic links); nothing changed.\n");
    EXPECT_EQ(looped.out, "");
    EXPECT_TRUE(fs::is_symlink(loop));
    EXPECT_EQ(fs::read_symlink(loop), "loop-b");
}

TEST_F(HooksCommand, ANewFileGetsTheModeTheUmaskLeaves) {
    // umask 027 clears group write and every bit for others, so the new file is expected at 0640.
    // The old mask is restored right after the run, before any check can fail, so later tests are
    // unaffected.
    const mode_t before = umask(027);  // the program inherits it
    const fs::path file = home.file("new/settings.json");
    const ProgramResult run = hooks({"install", "--settings", file.string(), "--only", "stop"});
    umask(before);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask, fs::perms(0640));
}

// Without --settings, the default file is CLAUDE_CONFIG_DIR/settings.json, or
// HOME/.claude/settings.json when that variable is unset. Without --yes and a terminal, the
// program refuses with exit code 2 and creates nothing, not even the config folder.
TEST_F(HooksCommand, DefaultFileNeedsConfirmation) {
    const fs::path config = home.file("claude-config");
    const ProgramResult script = hooks({"install"}, {{"CLAUDE_CONFIG_DIR", config.string()}});
    EXPECT_EQ(script.code, 2);
    EXPECT_EQ(script.err, "This would add Quillmere's Stop and UserPromptSubmit hooks to " +
                              (config / "settings.json").string() +
                              ".\nName the file with --settings <file>, or confirm this one with --yes.\n");
    EXPECT_FALSE(fs::exists(config));

    const ProgramResult from_home = hooks({"uninstall", "--only", "stop"},
                                          {{"CLAUDE_CONFIG_DIR", std::nullopt}, {"HOME", home.str()}});
    EXPECT_EQ(from_home.code, 2);
    EXPECT_EQ(from_home.err, "This would remove Quillmere's Stop hook from " + home.str() +
                                 "/.claude/settings.json.\nName the file with --settings <file>, or confirm "
                                 "this one with --yes.\n");

    // --yes alone confirms the default file, and the missing config folder is then created.
    const ProgramResult confirmed = hooks({"install", "--yes"}, {{"CLAUDE_CONFIG_DIR", config.string()}});
    EXPECT_EQ(confirmed.code, 0) << confirmed.err;
    EXPECT_TRUE(fs::exists(config / "settings.json"));
}

// Runs the program on a terminal of its own (through script(1)) with the
// answer typed in; gives what the terminal showed and the exit code.
std::pair<std::string, int> run_on_terminal(const std::string& words, const std::string& answer,
                                            const std::string& home) {
    // printf types the answer and a newline into script, which runs the command under a
    // pseudo-terminal and discards its typescript to /dev/null. The binary path is quoted once for
    // the shell script starts, then the whole command is quoted again to form one argument to -c.
    // The answer sits inside printf's single-quoted format, so it must not hold a quote, a percent
    // sign or a backslash.
    const std::string command = "printf '" + answer + "\\n' | env -u CLAUDE_CONFIG_DIR HOME=" +
                                util::shell_quote(home) + " script -qec " +
                                util::shell_quote(util::shell_quote(QUILLMERE_BIN) + " hooks " + words) +
                                " /dev/null";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {"", -1};
    std::string shown;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) shown.append(buffer, n);
    const int status = pclose(pipe);
    // Gives -1 when the command did not end with a normal exit.
    return {shown, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST_F(HooksCommand, AsksOnATerminalBeforeTouchingTheDefaultFile) {
    if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "script(1) is not installed";
    const fs::path file = home.path() / ".claude" / "settings.json";

    // "YES" is not a confirmation, so install ends with exit code 1 after showing the introduction
    // and the [y/N] prompt, and creates no file.
    const auto [declined, declined_code] = run_on_terminal("install", "YES", home.str());
    EXPECT_EQ(declined_code, 1) << declined;
    EXPECT_NE(declined.find("Quillmere can add two hooks to Claude Code:"), std::string::npos) << declined;
    EXPECT_NE(declined.find("Add Quillmere's Stop and UserPromptSubmit hooks to " + file.string() + "? [y/N] "),
              std::string::npos)
        << declined;
    EXPECT_NE(declined.find("Nothing changed."), std::string::npos) << declined;
    EXPECT_FALSE(fs::exists(file));

    // " y " is accepted after trimming.
    const auto [added, added_code] = run_on_terminal("install --only stop", " y ", home.str());
    EXPECT_EQ(added_code, 0) << added;
    EXPECT_NE(read_file(file).find(" hook stop"), std::string::npos);

    const auto [removed, removed_code] = run_on_terminal("uninstall", "yes", home.str());
    EXPECT_EQ(removed_code, 0) << removed;
    // Uninstall asks its question without the install introduction.
    EXPECT_EQ(removed.find("Quillmere can add"), std::string::npos) << removed;
    EXPECT_NE(removed.find("Remove Quillmere's Stop and UserPromptSubmit hooks from " + file.string() + "? [y/N] "),
              std::string::npos)
        << removed;
    // Removing every own hook drops "hooks", leaving an empty object.
    EXPECT_EQ(read_file(file), "{}\n");
}

TEST_F(HooksCommand, UsageErrors) {
    const std::string usage =
        "quillmere hooks install|uninstall [--settings <file>] [--yes] [--only stop|prompt]\n";
    // Every form names a settings file of its own, so a form that slipped
    // through would write it instead of printing the usage line.
    const fs::path file = home.file("settings.json");
    const std::string path = file.string();
    // Each form is rejected for a reason. A missing or empty value after --only or --settings is
    // refused. --only accepts only lower-case stop or prompt. An extra word, a second verb, an
    // unknown flag, the short "-y", and any value attached to --yes are refused. The verb must be
    // lower case.
    const std::vector<std::vector<std::string>> forms = {
        {},
        {"add"},
        {"Install"},
        {"uninstall", "--only", "both"},
        {"install", "--only", "Stop"},
        {"install", "--settings", path, "--only"},
        {"install", "--settings", path, "--only="},
        {"install", "extra", "--settings", path},
        {"install", "uninstall", "--settings", path},
        {"install", "--settings", path, "--force"},
        {"install", "--settings", path, "--team", "x"},
        {"install", "--settings", path, "-y"},
        {"install", "--settings", path, "--yes=x"},
        {"install", "--settings", path, "--yes="},
        {"install", "--yes", "--settings", path, "--settings"},
        {"install", "--yes", "--settings"},
        {"install", "--yes", "--settings="},
    };
    for (const auto& words : forms) {
        std::string form;
        for (const auto& word : words) form += word + " ";
        // CLAUDE_CONFIG_DIR points into the home, so a form wrongly taken as a default-file
        // install would leave a folder that the check below catches.
        const ProgramResult run = hooks(words, {{"CLAUDE_CONFIG_DIR", home.file("default").string()}});
        EXPECT_EQ(run.code, 2) << form;
        EXPECT_EQ(run.err, usage) << form;
        EXPECT_EQ(run.out, "") << form;
    }
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(home.file("default")));

    // The accepted forms in another order, and the last --settings counts.
    const ProgramResult spelled = hooks({"--only=stop", "--settings", "elsewhere.json", "--settings=" + path, "--yes",
                                         "install"});
    EXPECT_EQ(spelled.code, 0) << spelled.err;
    EXPECT_NE(read_file(file).find(" hook stop"), std::string::npos);
}

}  // namespace
