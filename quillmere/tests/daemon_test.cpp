// The service installation's texts and read-backs, launchd's kickstart as a
// client's start of the resident asks it, and op "daemon" through a real
// resident.

#include <gtest/gtest.h>

#include <unistd.h>

#include "daemon/definition.h"
#include "daemon/manager.h"
#include "support/fake_tools.h"
#include "support/json_text.h"
#include "support/resident_process.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "util/env.h"

using namespace testing_support;
using util::Json;

namespace fs = std::filesystem;

namespace {

// Each definition writer must escape a path so that its own reader gives back exactly that path,
// for both service kinds and for the login item.
TEST(DaemonTexts, EscapesAndReadsBackEveryProgramPath) {
    // All five XML special characters are escaped, and an ampersand that already starts an entity
    // is escaped again, so "&amp;" becomes "&amp;amp;" instead of passing through.
    EXPECT_EQ(daemonctl::xml_escape(R"(a&b<c>d"e'f &amp;)"), "a&amp;b&lt;c&gt;d&quot;e&apos;f &amp;amp;");
    // The expectation shows unit quoting: wrap in double quotes, double each backslash, put a
    // backslash before each quote and double each percent sign, so "100%" becomes "100%%".
    EXPECT_EQ(daemonctl::unit_quote(R"(C:\x "y" 100%)"), R"("C:\\x \"y\" 100%%")");

    // Each path comes back from its own definition, whatever it holds.
    for (const std::string path : {"/usr/local/bin/quillmere", "/Users/a b/%h/quillmere", R"(/o'neil/&amp;<x>/q)",
                                   R"(/back\slash/"quoted"/q)", "/ünïcode/q"}) {
        // The log path and the empty extra environment stay fixed, so only the program path varies
        // between rounds.
        const std::string plist = daemonctl::plist_text(path, "/log", {});
        EXPECT_EQ(daemonctl::plist_program(daemonctl::Kind::launchd, plist), path);
        const std::string unit = daemonctl::unit_text(path, "/log", {});
        // The same reader parses unit text instead of a plist when given Kind::systemd.
        EXPECT_EQ(daemonctl::plist_program(daemonctl::Kind::systemd, unit), path);
        // The login item is given the path with ".app" added, and login_item_opens must return
        // that same string.
        const std::string item = daemonctl::login_item_text(path + ".app");
        EXPECT_EQ(daemonctl::login_item_opens(item), path + ".app");
    }

    // An unquoted ExecStart gives its first word; no ExecStart or program gives none.
    EXPECT_EQ(daemonctl::plist_program(daemonctl::Kind::systemd, "[Service]\nExecStart=  /bin/q%%x resident\n"),
              "/bin/q%%x");
    // ExecStartPre begins with the same letters as ExecStart, so the reader must match the whole
    // key and not just its start, or it would return "/bin/true" here.
    EXPECT_EQ(daemonctl::plist_program(daemonctl::Kind::systemd, "[Service]\nExecStartPre=/bin/true\n"), std::nullopt);
    // A plist holding strings but no program entry gives no program.
    EXPECT_EQ(daemonctl::plist_program(daemonctl::Kind::launchd, "<dict><string>x</string></dict>"), std::nullopt);
    // Text that is not in the login item's own form gives no opened path.
    EXPECT_EQ(daemonctl::login_item_opens("<string>a</string><string>b</string>"), std::nullopt);
}

// Members are built in declaration order: home must exist before tools is placed in it, and tools
// before PATH points at it. Every test starts with a launchd kind and a fake launchctl that
// records its calls.
class Kickstart : public ::testing::Test {
protected:
    // With no rules given, the fake launchctl takes each call as a success, which the first
    // kickstart expectation relies on.
    void SetUp() override { tools.script("launchctl"); }

    // The file is named by the same label that the kickstart call targets, in the folder that
    // QUILLMERE_DAEMON_DIR names.
    void write_agent(const std::string& program) {
        write_file(home.path() / "agents/dev.dovralin.quillmere.plist", daemonctl::plist_text(program, "/log", {}));
    }

    TempHome home;
    FakeTools tools{home.path() / "tools"};
    ScopedEnv path{"PATH", tools.path()};
    ScopedEnv kind{"QUILLMERE_DAEMON_KIND", "launchd"};
    ScopedEnv dir{"QUILLMERE_DAEMON_DIR", (home.path() / "agents").string()};
    // Passing std::nullopt keeps loading enabled no matter what the runner's own environment
    // holds.
    ScopedEnv no_load{"QUILLMERE_DAEMON_NO_LOAD", std::nullopt};
};

// Kickstart happens only for a loadable launchd agent whose program is this executable. The other
// cases return false, and the final check shows that none of them called launchctl.
TEST_F(Kickstart, StartsOnlyAnAgentThatRunsThisProgram) {
    write_agent(util::exe_info().path);
    EXPECT_TRUE(daemonctl::kickstart());
    // The call names the per-user GUI domain by uid, followed by the agent's label.
    EXPECT_EQ(tools.calls("launchctl"),
              std::vector<std::string>{"kickstart gui/" + std::to_string(getuid()) + "/dev.dovralin.quillmere"});

    // Every kickstart call now exits with 113, so a launchctl failure must come back as false.
    tools.script("launchctl", {{"kickstart*", 113, "Could not find service"}});
    EXPECT_FALSE(daemonctl::kickstart());

    // Clearing the recorded calls lets the last check show that none of the cases below reached
    // launchctl.
    tools.clear("launchctl");
    write_agent("/elsewhere/quillmere");
    EXPECT_FALSE(daemonctl::kickstart());
    // The matching agent is restored, so each following case fails only for its own reason.
    write_agent(util::exe_info().path);
    {
        ScopedEnv systemd("QUILLMERE_DAEMON_KIND", "systemd");
        EXPECT_FALSE(daemonctl::kickstart());
    }
    {
        // With loading turned off, the agent counts as written but not loaded, and kickstart
        // declines.
        ScopedEnv written_only("QUILLMERE_DAEMON_NO_LOAD", "1");
        EXPECT_FALSE(daemonctl::kickstart());
    }
    // With no agent file there is nothing to start.
    fs::remove(home.path() / "agents/dev.dovralin.quillmere.plist");
    EXPECT_FALSE(daemonctl::kickstart());
    EXPECT_TRUE(tools.calls("launchctl").empty());
}

// The application's switch: op "daemon" answered by a resident whose
// environment says where and how.
TEST(DaemonOp, InstallsTheAgentAndTheLoginItemForTheApplication) {
    TempHome home;
    const fs::path agents = home.path() / "agents";
    // The resident writes launchd definitions into the temporary folder. Loading is turned off, so
    // an install only writes files, and the reply reports "checked" as false.
    ResidentOptions options;
    options.env = {{"QUILLMERE_DAEMON_KIND", "launchd"},
                   {"QUILLMERE_DAEMON_DIR", agents.string()},
                   {"QUILLMERE_DAEMON_NO_LOAD", "1"}};
    Program resident(home.path(), resident_options(options));
    // The watcher connects before the install, and its first status event is read here, so any
    // status event the loop below sees comes later.
    auto watch = Client::connect(socket_in(home.path()));
    ASSERT_TRUE(watch);
    EXPECT_EQ(watch->request({{"op", "watch"}, {"id", 1}})["watching"], true);
    EXPECT_NE(watch->read_line().value_or("").find(R"("event":"status")"), std::string::npos);

    // Each request opens its own connection. A failed connect gives a null Json, so the
    // expectations fail instead of dereferencing null.
    auto ask = [&](const Json& request) {
        auto client = Client::connect(socket_in(home.path()));
        return client ? client->request(request) : Json();
    };
    // The folder cannot be made: a regular file stands in its way.
    write_file(agents, "");
    Json reply = ask({{"op", "daemon"}, {"action", "install"}, {"id", 1}});
    // The reply carries the system's error text, then "v" and the echoed id, in that key order.
    EXPECT_EQ(util::dump(reply), R"({"ok":false,"message":"could not make )" + agents.string() +
                                     R"(: Not a directory","v":2,"id":1})");
    // The blocking file is removed so that the next install can make the folder.
    fs::remove(agents);

    // The angle brackets and the apostrophe exercise XML escaping in the login item.
    const std::string app = "/Applications/Quill <mere>'s.app";
    reply = ask({{"op", "daemon"}, {"action", "install"}, {"app", app}, {"id", 1}});
    // "ok" must be the first key of the reply.
    EXPECT_EQ(keys_of(reply).front(), "ok");
    EXPECT_EQ(reply["ok"], true) << util::dump(reply);
    EXPECT_EQ(reply["installed"], true);
    EXPECT_EQ(reply["checked"], false);
    EXPECT_EQ(reply["file"], (agents / "dev.dovralin.quillmere.plist").string());
    // The login item's file name is the agent's label with ".app" added.
    const fs::path item = agents / "dev.dovralin.quillmere.app.plist";
    // Comparing dumps checks the key order as well: installed, file, opens.
    EXPECT_EQ(util::dump(reply["app"]),
              util::dump(Json{{"installed", true}, {"file", item.string()}, {"opens", app}}));
    // The item runs /usr/bin/open -g with the escaped path, while the reply's "opens" and the log
    // line hold the path unescaped.
    EXPECT_NE(read_file(item).find("    <string>/usr/bin/open</string>\n    <string>-g</string>\n    "
                                   "<string>/Applications/Quill &lt;mere&gt;&apos;s.app</string>\n"),
              std::string::npos)
        << read_file(item);
    EXPECT_EQ(log_lines_with(home.path(), "daemon: the app opens at login (" + app + ")").size(), 1u);

    // The watcher hears of it.
    bool heard = false;
    // Each read waits up to 10s, and the loop ends at the first status event or when no line
    // comes.
    while (auto line = watch->read_line(10s)) {
        if (line->find(R"("event":"status")") != std::string::npos) {
            heard = true;
            break;
        }
    }
    EXPECT_TRUE(heard);

    // An uninstall with no "app" field still removes the login item and reports it as not
    // installed.
    reply = ask({{"op", "daemon"}, {"action", "uninstall"}, {"id", 1}});
    EXPECT_EQ(reply["installed"], false);
    EXPECT_EQ(util::dump(reply["app"]), R"({"installed":false})");
    EXPECT_FALSE(fs::exists(item));
}

// The switch reaches a resident that the login unit runs: systemd's
// stand-in names whoever asks as the unit's process, and a stop or restart
// of the unit ends that process, as systemd would.
TEST(DaemonOp, TheLoginSwitchIsAnsweredByTheUnitsOwnResidentBeforeTheUnitStops) {
    TempHome home;
    const fs::path units = home.path() / "units";
    const fs::path unit = units / "quillmere.service";
    FakeTools tools{home.path() / "tools"};
    // $PPID is the process that ran the fake tool, which is the resident. The sleep keeps the call
    // from returning before TERM lands.
    const std::string ends_the_caller = "kill -TERM $PPID; sleep 1";
    // The MainPID query answers with the caller's pid, so the resident finds itself to be the
    // unit's process.
    tools.script("systemctl", {{"--user show --property=MainPID --value quillmere.service", 0, "", "echo $PPID"},
                               {"--user stop*", 0, "", ends_the_caller},
                               {"--user restart*", 0, "", ends_the_caller},
                               {"--user disable --now*", 0, "", ends_the_caller}});
    const std::vector<std::string> status = {"--user is-active --quiet quillmere.service",
                                             "--user show --property=MainPID --value quillmere.service"};
    // For example, install expects is-active, show, daemon-reload, enable --now, then is-active
    // and show again, and only then restart --no-block.
    const auto then = [&](std::vector<std::string> calls) {
        std::vector<std::string> all = status;
        all.insert(all.end(), calls.begin(), calls.end());
        all.insert(all.end() - 1, status.begin(), status.end());  // the reply's status, before the last call
        return all;
    };
    struct Case {
        std::string action;
        bool installed;
        std::vector<std::string> calls;
    };
    // In each case the last call ends the resident, so the reply has to be sent before that call.
    const Case cases[] = {
        {"install", true,
         then({"--user daemon-reload", "--user enable --now quillmere.service",
               "--user restart --no-block quillmere.service"})},
        {"uninstall", false,
         then({"--user disable quillmere.service", "--user daemon-reload", "--user stop --no-block quillmere.service"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        // A stale unit for another program is written each round. Install must replace it and
        // uninstall must remove it.
        write_file(unit, "[Service]\nExecStart=/old/quillmere resident --stay\n");
        // Clearing per case limits the call comparison to this round's resident.
        tools.clear("systemctl");
        ResidentOptions options;
        options.env = {{"PATH", tools.path()},
                       {"QUILLMERE_DAEMON_KIND", "systemd"},
                       {"QUILLMERE_DAEMON_DIR", units.string()},
                       {"QUILLMERE_DAEMON_NO_LOAD", "0"}};
        Program resident(home.path(), resident_options(options));
        auto client = Client::connect(socket_in(home.path()));
        ASSERT_TRUE(client);
        // A reply must still arrive even though the resident's last systemctl call kills it.
        const Json reply = client->request({{"op", "daemon"}, {"action", c.action}, {"id", 1}});
        EXPECT_EQ(reply["ok"], true) << util::dump(reply);
        EXPECT_EQ(reply["installed"], c.installed);
        EXPECT_EQ(fs::exists(unit), c.installed);
        if (c.installed) EXPECT_EQ(read_file(unit).find("/old/quillmere"), std::string::npos) << "the unit is the old one";
        // Answered, the unit stops or restarts, and its process ends.
        EXPECT_TRUE(wait_until([&] { return !resident.running(); }));
        // The exact order proves that the status queries for the reply came before the call that
        // ends the process.
        EXPECT_EQ(tools.calls("systemctl"), c.calls);
    }
}

}  // namespace
