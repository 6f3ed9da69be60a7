// `quillmere daemon` as the real program: the files it writes, checked
// against golden copies and by systemd's and libxml2's own readers, and the
// calls it makes of `systemctl` and `launchctl` (stand-ins first on PATH).

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "support/fake_tools.h"
#include "support/resident_process.h"
#include "support/run_program.h"
#include "support/temp_home.h"
#include "util/json.h"
#include "util/text.h"

using namespace testing_support;
using util::Json;

namespace fs = std::filesystem;

namespace {

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Each search resumes past the inserted text, so a replacement that contains `from` is not
// replaced again.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Resolves symbolic links, so this names the built binary itself and not the link the fixture
// makes.
std::string canonical_program() { return fs::canonical(QUILLMERE_BIN).string(); }
// The program's path as the text form shows it.
std::string runs_this() { return util::shell_quote(canonical_program()); }

// Each test gets a temporary home, scripted systemctl and launchctl first on PATH, and a link to
// the program under a folder whose name has a space and a % sign.
class DaemonCommand : public ::testing::Test {
protected:
    // Scripting both tools with no answers also puts them on PATH, so every test starts from a
    // state where neither tool answers.
    void SetUp() override {
        tools.script("systemctl");
        tools.script("launchctl");
        fs::create_directories(program.parent_path());
        // Installing with --binary names this link, which then differs from the canonical program
        // seen by status.
        fs::create_symlink(QUILLMERE_BIN, program);
    }

    // The program with the stand-in tools, a home folder of the test's own,
    // and none of the settings the definition copies unless `extra` sets them.
    ProgramResult run(std::vector<std::string> args, Env extra = {}) const {
        ProgramRun run;
        run.args = std::move(args);
        // PATH holds only the scripted tools folder, so no real systemctl or launchctl can be
        // reached.
        run.env = {{"PATH", tools.path()},
                   {"HOME", home.str() + "/home"},
                   {"QUILLMERE_HOME", data.string()}};
        // Each listed name is entered with no value, so the program sees none of these settings
        // from the test's own environment.
        for (const char* name : {"QUILLMERE_DAEMON_KIND", "QUILLMERE_DAEMON_DIR", "QUILLMERE_DAEMON_NO_LOAD",
                                 "XDG_CONFIG_HOME", "QUILLMERE_SITE", "QUILLMERE_SERVICE", "QUILLMERE_MCP_BASE",
                                 "QUILLMERE_TOKEN_STORE"})
            run.env.emplace_back(name, std::nullopt);
        // extra is appended after the clears, which is how a test sets one of them back.
        run.env.insert(run.env.end(), extra.begin(), extra.end());
        return run_program(run);
    }

    // Installs with the stand-in tools answering; the unit's folder is units.
    ProgramResult daemon(const std::string& action, Env extra = {}, std::vector<std::string> more = {}) const {
        // --dir makes the unit or agent go into the test's units folder.
        std::vector<std::string> args = {"daemon", action, "--dir", units.string()};
        args.insert(args.end(), more.begin(), more.end());
        return run(std::move(args), std::move(extra));
    }

    std::string golden(const std::string& name) const {
        // The golden copies write the temporary home as {T}, which is replaced here by this run's
        // home.
        return replace_all(read_file(fs::path(QUILLMERE_GOLDEN) / name), "{T}", home.str());
    }

    TempHome home;
    FakeTools tools{home.path() / "tools"};
    // The space and % signs make the written files quote or escape these paths, as the golden
    // copies show.
    fs::path program = home.path() / "bin dir %x" / "quillmere";
    fs::path data = home.path() / "data %q";
    fs::path units = home.path() / "units";
    // The user id names launchctl's gui domain in the expected calls.
    const std::string uid = std::to_string(getuid());
};

// Written files must match the golden copies byte for byte and pass systemd-analyze and xmllint
// without a word.
TEST_F(DaemonCommand, WritesTheUnitAndTheAgentExactly) {
    // Values with &, <, a quote and surrounding spaces check escaping and trimming; the blank MCP
    // base checks a value made only of white space.
    const Env settings = {{"QUILLMERE_SERVICE", "http://a&b<c"},
                          {"QUILLMERE_SITE", "  https://site.example/a\"b  "},
                          {"QUILLMERE_MCP_BASE", " "},
                          {"QUILLMERE_TOKEN_STORE", "file"}};
    // --no-load writes the file only, so neither tool may be called.
    ProgramResult result = daemon("install", settings, {"--kind", "systemd", "--no-load", "--binary", program.string()});
    ASSERT_EQ(result.code, 0) << result.err;
    const fs::path unit = units / "quillmere.service";
    EXPECT_EQ(read_file(unit), golden("quillmere.service"));
    // systemd's own reader finds nothing to say (it exits 0 after a warning too).
    fs::create_directories(home.path() / "run");
    ProgramRun verify;
    verify.program = "/usr/bin/systemd-analyze";
    verify.args = {"verify", "--user", unit.string()};
    // The verifier gets a runtime folder of its own under the temporary home.
    verify.env = {{"XDG_RUNTIME_DIR", (home.path() / "run").string()}};
    const ProgramResult verified = run_program(verify);
    EXPECT_EQ(verified.code, 0);
    // Empty output is required as well, because an exit code of 0 alone still allows warnings.
    EXPECT_EQ(verified.out + verified.err, "");

    result = daemon("install", settings, {"--kind", "launchd", "--no-load", "--binary", program.string()});
    ASSERT_EQ(result.code, 0) << result.err;
    const fs::path agent = units / "dev.dovralin.quillmere.plist";
    EXPECT_EQ(read_file(agent), golden("dev.dovralin.quillmere.plist"));
    ProgramRun lint;
    lint.program = "/usr/bin/xmllint";
    // --nonet stops xmllint from fetching anything while it reads the agent.
    lint.args = {"--noout", "--nonet", agent.string()};
    const ProgramResult linted = run_program(lint);
    EXPECT_EQ(linted.code, 0) << linted.err;
    EXPECT_EQ(linted.out + linted.err, "");
    // Both installs used --no-load, so no tool was called.
    EXPECT_TRUE(tools.calls("systemctl").empty());
    EXPECT_TRUE(tools.calls("launchctl").empty());

    // The status reads the program back from the file: another copy than this one.
    for (const char* kind : {"systemd", "launchd"}) {
        // With --no-load, status asks no tool: loaded is null and checked is false. The binary is
        // read from the file as the link path, while thisBinary is the canonical program, so same
        // is false.
        result = daemon("status", {}, {"--kind", kind, "--no-load", "--json"});
        ASSERT_EQ(result.code, 0) << result.err;
        const Json status = util::parse_json(result.out).value_or(nullptr);
        EXPECT_EQ(status["installed"], true) << kind;
        EXPECT_EQ(status["loaded"], nullptr) << kind;
        EXPECT_EQ(status["checked"], false) << kind;
        EXPECT_EQ(status["binary"], program.string()) << kind;
        EXPECT_EQ(status["binaryExists"], true) << kind;
        EXPECT_EQ(status["thisBinary"], canonical_program()) << kind;
        EXPECT_EQ(status["same"], false) << kind;

        result = daemon("status", {}, {"--kind", kind, "--no-load"});
        // The text form shows the program from the file, says nothing was checked, and points to
        // the other copy.
        EXPECT_NE(result.out.find("\n  runs '" + program.string() + "' resident --stay\n  not checked (write only)\n  "
                                  "(this is " + canonical_program() + ": run `quillmere daemon install` from it to "
                                  "start this one instead)\n"),
                  std::string::npos)
            << result.out;
    }
}

TEST_F(DaemonCommand, DefaultsToTheUserUnitOnLinux) {
    // No data folder set: the unit names the default one, blank and all, and
    // copies no setting.
    ProgramResult result = run({"daemon", "install", "--no-load"}, {{"QUILLMERE_HOME", std::nullopt}});
    ASSERT_EQ(result.code, 0) << result.err;
    // With no --dir and no XDG_CONFIG_HOME, the unit goes under HOME/.config/systemd/user.
    const fs::path unit = home.path() / "home/.config/systemd/user/quillmere.service";
    const std::string text = read_file(unit);
    // ExecStart names the canonical program in double quotes.
    EXPECT_NE(text.find("\nExecStart=\"" + canonical_program() + "\" resident --stay\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Environment="), std::string::npos) << text;
    // The default data folder is under Library/Application Support even for the systemd unit; the
    // space in that name is written as it is.
    EXPECT_NE(text.find("\nStandardOutput=append:" + home.str() +
                        "/home/Library/Application Support/Quillmere/daemon.log\n"),
              std::string::npos)
        << text;
    // With --no-load the report ends with "not checked (write only)".
    EXPECT_EQ(result.out, "Starts at login: " + unit.string() + "\n  runs " + runs_this() +
                              " resident --stay\n  not checked (write only)\n");

    // XDG_CONFIG_HOME moves it; QUILLMERE_DAEMON_KIND picks launchd, whose
    // agent then carries no environment block.
    result = run({"daemon", "install", "--no-load"}, {{"XDG_CONFIG_HOME", home.str() + "/config"}});
    // XDG_CONFIG_HOME replaces HOME/.config as the base for the unit's folder.
    EXPECT_TRUE(fs::exists(home.path() / "config/systemd/user/quillmere.service")) << result.err;
    result = run({"daemon", "install", "--no-load"},
                 {{"QUILLMERE_DAEMON_KIND", "launchd"}, {"QUILLMERE_HOME", std::nullopt}});
    // With no --dir, the agent goes under HOME/Library/LaunchAgents.
    const std::string agent = read_file(home.path() / "home/Library/LaunchAgents/dev.dovralin.quillmere.plist");
    EXPECT_NE(agent.find("<key>StandardErrorPath</key>"), std::string::npos) << result.err;
    // No setting is copied here, so the agent has no EnvironmentVariables block at all.
    EXPECT_EQ(agent.find("EnvironmentVariables"), std::string::npos);
}

TEST_F(DaemonCommand, InstallsStatusAndRemovesThroughSystemctl) {
    // Only the MainPID query has an answer, 4242; every other call gets the script's default.
    tools.script("systemctl", {{"--user show --property=MainPID --value quillmere.service", 0, "4242"}});
    ProgramResult result = daemon("install");
    ASSERT_EQ(result.code, 0) << result.err;
    const std::string unit = (units / "quillmere.service").string();
    const std::vector<std::string> status_calls = {"--user is-active --quiet quillmere.service",
                                                   "--user show --property=MainPID --value quillmere.service"};
    // A fresh install reloads and then enables and starts the unit, then checks it with the same
    // two calls status makes.
    std::vector<std::string> expected = {"--user daemon-reload", "--user enable --now quillmere.service"};
    expected.insert(expected.end(), status_calls.begin(), status_calls.end());
    EXPECT_EQ(tools.calls("systemctl"), expected);
    EXPECT_EQ(result.out, "Starts at login: " + unit + "\n  runs " + runs_this() +
                              " resident --stay\n  loaded, running (pid 4242)\n");
    // One log line records the install together with the canonical program.
    EXPECT_EQ(log_lines_with(data, "daemon: installed " + unit + " (runs " + canonical_program() + ")").size(), 1u);

    tools.clear("systemctl");
    // status alone makes only the two checking calls.
    result = daemon("status");
    EXPECT_EQ(tools.calls("systemctl"), status_calls);
    EXPECT_NE(result.out.find("\n  loaded, running (pid 4242)\n"), std::string::npos) << result.out;

    // Loaded without a process; not loaded.
    tools.script("systemctl", {{"--user show*", 0, "0"}});
    EXPECT_NE(daemon("status").out.find("\n  loaded, not running now\n"), std::string::npos);
    // is-active exiting 3 reads as not loaded.
    tools.script("systemctl", {{"--user is-active*", 3, ""}, {"--user show*", 0, "+0"}});
    EXPECT_NE(daemon("status").out.find("\n  installed but not loaded (it loads at the next login)\n"),
              std::string::npos);

    // Installing over it unloads first; a refused enable keeps the file.
    tools.script("systemctl", {{"--user enable --now quillmere.service", 1, "Failed to enable unit: no bus."}});
    // Clearing drops the recorded calls, so the next check sees only this install's calls.
    tools.clear("systemctl");
    // The unit already exists, so it is disabled and stopped before the reload and enable. The
    // enable fails, giving exit 1 with the tool's own message, and the written file stays.
    result = daemon("install");
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.err, "Wrote " + unit + ", but it could not be loaded: Failed to enable unit: no bus.\n");
    EXPECT_EQ(tools.calls("systemctl"),
              (std::vector<std::string>{"--user disable --now quillmere.service", "--user daemon-reload",
                                        "--user enable --now quillmere.service"}));
    EXPECT_TRUE(fs::exists(unit));

    // Back to a script with no answers, so every call succeeds again.
    tools.script("systemctl");
    daemon("install");
    // Sequence: uninstall with a unit present, reinstall, remove it, then uninstall again with
    // nothing there. That last pass skips daemon-reload, yet each pass logs a removal, hence three
    // log lines.
    for (const char* word : {"uninstall", "remove", "uninstall"}) {
        const bool there = fs::exists(unit);
        tools.clear("systemctl");
        result = daemon(word);
        EXPECT_EQ(result.code, 0) << result.err;
        EXPECT_FALSE(fs::exists(unit)) << word;
        // daemon-reload follows a removal only.
        std::vector<std::string> calls = {"--user disable --now quillmere.service"};
        if (there) calls.push_back("--user daemon-reload");
        calls.insert(calls.end(), status_calls.begin(), status_calls.end());
        EXPECT_EQ(tools.calls("systemctl"), calls) << word;
        // After removal the status calls still run, and the report says nothing starts at login.
        EXPECT_EQ(result.out, "Not started at login: no systemd at " + unit + ". Run: quillmere daemon install\n");
        // Reinstalls only after an uninstall, so "remove" finds a unit and the final "uninstall"
        // finds none.
        if (word == std::string("uninstall")) daemon("install");
    }
    EXPECT_EQ(log_lines_with(data, "daemon: removed " + unit).size(), 3u);
}

TEST_F(DaemonCommand, InstallsAndReadsThroughLaunchctl) {
    // The print query is answered with a running state and pid 123.
    tools.script("launchctl", {{"print gui/" + uid + "/dev.dovralin.quillmere", 0,
                                "gui/" + uid + "/dev.dovralin.quillmere = {\n\tstate = running\n\tpid = 123\n}"}});
    const std::string agent = (units / "dev.dovralin.quillmere.plist").string();
    ProgramResult result = daemon("install", {}, {"--kind", "launchd"});
    ASSERT_EQ(result.code, 0) << result.err;
    // With no agent loaded before, install bootstraps it and prints its state, with no bootout
    // first.
    EXPECT_EQ(tools.calls("launchctl"), (std::vector<std::string>{"bootstrap gui/" + uid + " " + agent,
                                                                  "print gui/" + uid + "/dev.dovralin.quillmere"}));
    EXPECT_NE(result.out.find("\n  loaded, running (pid 123)\n"), std::string::npos) << result.out;

    tools.clear("launchctl");
    // Installing over an existing agent boots it out before bootstrapping again.
    result = daemon("install", {}, {"--kind", "launchd", "--json"});
    EXPECT_EQ(tools.calls("launchctl"),
              (std::vector<std::string>{"bootout gui/" + uid + "/dev.dovralin.quillmere", "bootstrap gui/" + uid + " " + agent,
                                        "print gui/" + uid + "/dev.dovralin.quillmere"}));
    const Json status = util::parse_json(result.out).value_or(nullptr);
    EXPECT_EQ(status["loaded"], true);
    EXPECT_EQ(status["pid"], 123);
    EXPECT_EQ(status["same"], true);
    // The app part of the status reports only installed false.
    EXPECT_EQ(util::dump(status["app"]), R"({"installed":false})");

    // A failing bootstrap gives exit 1 with launchctl's message, as the systemd enable did.
    tools.script("launchctl", {{"bootstrap*", 5, "Bootstrap failed: 5: Input/output error"}});
    result = daemon("install", {}, {"--kind", "launchd"});
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.err, "Wrote " + agent + ", but it could not be loaded: Bootstrap failed: 5: Input/output error\n");

    // Uninstalled, the manager still has it: loaded true with no file.
    tools.script("launchctl", {{"print*", 0, "pid = 9"}});
    tools.clear("launchctl");
    // Uninstall boots the agent out first. print still answers, so loaded is true while installed
    // is false, and binary and same are null because no file is left to read them from.
    result = daemon("uninstall", {}, {"--kind", "launchd", "--json"});
    EXPECT_EQ(tools.calls("launchctl").front(), "bootout gui/" + uid + "/dev.dovralin.quillmere");
    const Json after = util::parse_json(result.out).value_or(nullptr);
    EXPECT_EQ(after["installed"], false);
    EXPECT_EQ(after["loaded"], true);
    EXPECT_EQ(after["binary"], nullptr);
    EXPECT_EQ(after["same"], nullptr);
    EXPECT_FALSE(fs::exists(agent));
}

TEST_F(DaemonCommand, SettingsWordsAndAMissingProgram) {
    // "0" still loads; any other value writes only.
    EXPECT_EQ(daemon("install", {{"QUILLMERE_DAEMON_NO_LOAD", "0"}}).code, 0);
    // "0" loads like no setting at all: reload, enable, and the two status calls.
    EXPECT_EQ(tools.calls("systemctl").size(), 4u);
    tools.clear("systemctl");
    // Any value other than "0", "false" included, writes only: no calls, checked false, loaded
    // null.
    const ProgramResult written = daemon("install", {{"QUILLMERE_DAEMON_NO_LOAD", "false"}}, {"--json"});
    EXPECT_TRUE(tools.calls("systemctl").empty());
    const Json status = util::parse_json(written.out).value_or(nullptr);
    EXPECT_EQ(status["checked"], false);
    EXPECT_EQ(status["loaded"], nullptr);

    // The kind is matched exactly, so "Systemd" is rejected with exit 1.
    ProgramResult result = daemon("install", {}, {"--kind", "Systemd"});
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.err, "Unknown daemon kind Systemd (launchd or systemd).\n");
    // The kind is checked the same way when it comes from QUILLMERE_DAEMON_KIND.
    result = daemon("status", {{"QUILLMERE_DAEMON_KIND", "upstart"}});
    EXPECT_EQ(result.err, "Unknown daemon kind upstart (launchd or systemd).\n");
    // No action or an unknown one prints the usage line and exits 2.
    for (std::vector<std::string> words : {std::vector<std::string>{"daemon"}, {"daemon", "start"}}) {
        result = run(words);
        EXPECT_EQ(result.code, 2);
        EXPECT_EQ(result.err, "quillmere daemon install | uninstall | status [--json]\n");
    }
    // A folder that cannot be made.
    write_file(home.path() / "plain", "");
    // A parent that is a plain file makes folder creation fail, and the error carries the system's
    // reason.
    result = run({"daemon", "install", "--no-load", "--dir", home.str() + "/plain/units"});
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.err, "could not make " + home.str() + "/plain/units: Not a directory\n");

    // The named program was deleted.
    daemon("install", {}, {"--no-load", "--binary", program.string()});
    // Removes the link named in the file, not the built program.
    fs::remove(program);
    result = daemon("status", {}, {"--no-load", "--json"});
    EXPECT_EQ(util::parse_json(result.out).value_or(nullptr)["binaryExists"], false);
    result = daemon("status", {}, {"--no-load"});
    // The text form names the missing program and tells the user to install again.
    EXPECT_TRUE(result.out.ends_with("\n  not checked (write only)\n  that program is gone: run `quillmere daemon "
                                     "install` again from the one you use\n"))
        << result.out;
}

}  // namespace
