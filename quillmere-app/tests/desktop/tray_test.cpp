/*
 * Drives a running quillmere-app process from outside, as a desktop would. A fake resident feeds
 * it status and notice lines, a stub watcher records each tray registration in the "items" file,
 * and a stub notification server records each notification in "notified". Scripts on PATH stand in
 * for xdg-open and x-terminal-emulator and append their arguments to files. The Desktop fixture's
 * start or launch brings these up, then waits until the app has one stream to the resident and has
 * registered a tray item, which probe reaches through tray_probe.py to show or click the menu.
 * start_over tears everything down so a test can run a second pass, such as dark or markup.
 */
#include <gtest/gtest.h>

#include "assets/config.h"
#include "process_support.h"
#include "support/app_support.h"
#include "support/computer_words.h"
#include "tray/tray.h"

namespace {

using namespace desktop_testing;
namespace fs = std::filesystem;

// The fake programs' shell makes their file before it writes the line.
bool holds_a_line(const fs::path& file) {
    const std::string text = testing_support::read_file(file);
    // An empty file means the redirection has made it but echo has not written yet; a trailing
    // newline means the whole line is in.
    return !text.empty() && text.back() == '\n';
}

// The menu's rows as the tray exports them, for the model's items.
Json exported(const std::vector<quillmere_app::tray::MenuItem>& items) {
    // Builds expected rows in the probe's field layout, so a test can compare whole menus with
    // EXPECT_EQ once it has erased the probe's "id" fields.
    Json rows = Json::array();
    for (const auto& item : items) {
        const bool separator = item.kind == quillmere_app::tray::ItemKind::separator;
        const bool check = item.kind == quillmere_app::tray::ItemKind::check;
        // Separators get an empty label and always count as enabled. Only check items get toggle
        // "checkmark" and a state of 0 or 1; for example, a checked item exports state 1, while a
        // plain item exports toggle "" and state -1.
        rows.push_back({{"label", separator ? "" : item.text},
                        {"type", separator ? "separator" : "standard"},
                        {"enabled", separator || item.enabled},
                        {"toggle", check ? "checkmark" : ""},
                        {"state", check ? (item.checked ? 1 : 0) : -1},
                        {"icon", item.attention_image}});
    }
    return rows;
}

Json status_with(Json changes) {
    Json status = fixture("status/connected");
    status["event"] = "status";
    // Each top-level key in changes overwrites the fixture's value as given, so {"paused",
    // nullptr} leaves "paused" present with a null value.
    for (auto& [key, value] : changes.items()) status[key] = value;
    return status;
}

// Members are built in declaration order, so home exists before fixture_resident and bin use its
// path.
struct Desktop : ::testing::Test {
    testing_support::TempHome home;
    std::unique_ptr<testing_support::FakeResident> fake = fixture_resident(home.path());
    fs::path bin = home.file("bin");
    std::unique_ptr<BusStub> watcher, notifications;
    std::unique_ptr<BusProgram> notification_server;  // the desktop's own, which draws them
    std::unique_ptr<AppProcess> app;

    void start(std::vector<std::string> notification_flags = {},
               std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
        // The notification stub goes on the bus before launch, so the app finds it from its start;
        // the markup test passes "--markup" through notification_flags.
        notifications = std::make_unique<BusStub>("notification_server.py", home.file("notified"), notification_flags);
        ASSERT_TRUE(notifications->ready);
        launch(std::move(env));
    }
    // Starts the program with the tray's watcher and the notification server already on the bus.
    void launch(std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
        fs::create_directories(bin);
        // Each call appends "$*" as one line, so a test reads back the exact arguments the app
        // passed.
        app_testing::write_script(bin / "xdg-open", "echo \"$*\" >> '" + home.file("opened").string() + "'\n");
        app_testing::write_script(bin / "x-terminal-emulator", "echo \"$*\" >> '" + home.file("terminal").string() + "'\n");
        watcher = std::make_unique<BusStub>("status_watcher.py", home.file("items"));
        ASSERT_TRUE(watcher->ready);
        // Putting bin first on PATH makes the app run these scripts instead of the system's
        // programs.
        env.emplace_back("PATH", bin.string() + ":" + std::getenv("PATH"));
        app = std::make_unique<AppProcess>(home.path(), env);
        // The app has come up only once the fake resident counts exactly one stream and the
        // watcher has recorded a registration; probe needs that registration. The app's stderr is
        // printed if the wait fails.
        ASSERT_TRUE(spin_until([&] { return fake->streams() == 1; }, 60s)) << app->stderr_text();
        ASSERT_TRUE(spin_until([&] { return !json_lines(home.file("items")).empty(); }, 30s));
    }
    void TearDown() override {
        // The app ends before the resident stops; fake is checked because it is a pointer that
        // start_over replaces.
        app.reset();
        if (fake) fake->stop();
    }
    // Ends the program and the stubs, for another start within the test.
    void start_over() {
        // The record files are deleted so that notified() and the items list count from empty on
        // the next start. A new fake resident is made because the old one has been stopped.
        TearDown();
        notifications.reset();
        notification_server.reset();
        watcher.reset();
        for (const char* name : {"notified", "notified.ready", "items", "items.ready"}) fs::remove(home.file(name));
        fake = fixture_resident(home.path());
    }

    // `env`: variables for the probe, such as "GTK_THEME=Adwaita:dark ".
    std::string probe(const std::string& action, const std::string& env = "") {
        // Uses the newest registration, since the app can register again, as after a restart, from
        // a new sender.
        const Json item = json_lines(home.file("items")).back();
        // env is a raw prefix to the shell line, hence its trailing space; 2>&1 returns any probe
        // error as the output text.
        return output_of(env + "/usr/bin/python3 '" + stub_path("tray_probe.py") + "' '" +
                         item["sender"].get<std::string>() + "' '" + item["path"].get<std::string>() + "' " + action +
                         " 2>&1");
    }
    // Output that does not parse as JSON gives an empty Json instead of an error.
    Json tray() { return quillmere_app::parse_json(probe("show")).value_or(Json()); }
    void click(const std::string& label) { probe("click '" + label + "'"); }
    // Waits until the tray shows that icon.
    bool tray_icon_is(const std::string& icon) {
        // Polls the probe's "show" for up to 30 s.
        return spin_until([&] { return tray().value("icon", "") == icon; }, 30s);
    }
    // One JSON object per recorded notification, in arrival order.
    std::vector<Json> notified() { return json_lines(home.file("notified")); }
};

// One CTest entry each.
struct Tray : Desktop {};
struct Menu : Desktop {};
struct Notifications : Desktop {};
struct Updates : Desktop {};
struct ScreenshotsOfTheDesktop : Desktop {};

// A default Updates, from which menu_line builds the update row that every expected menu is
// compared against.
const quillmere_app::update::Updates no_updates;

TEST_F(Tray, FollowsTheStatus) {
    start();
    const auto update_line = quillmere_app::update::menu_line(no_updates);
    Json shown = tray();
    // With no status yet, the tray must match menu(std::nullopt, ...), with the offline icon and
    // the bare title.
    EXPECT_EQ(shown["icon"], "tray-offline");
    EXPECT_EQ(shown["title"], "Quillmere");
    for (auto& row : shown["menu"]) row.erase("id");
    EXPECT_EQ(shown["menu"], exported(quillmere_app::tray::menu(std::nullopt, update_line)));

    Json attention = Json::array();
    // Three held entries, so the expected menu carries several attention rows built from the same
    // status.
    for (const char* id : {"a1", "a2", "a3"})
        attention.push_back({{"id", id}, {"what", "held"}, {"folder", std::string("/src/") + id}});
    const Json status = status_with({{"mark", "connected"}, {"attention", attention}});
    fake->push(status.dump());
    ASSERT_TRUE(tray_icon_is("tray-connected"));
    shown = tray();
    EXPECT_EQ(shown["title"], "Quillmere — Connected");
    for (auto& row : shown["menu"]) row.erase("id");
    EXPECT_EQ(shown["menu"], exported(quillmere_app::tray::menu(status, update_line)));

    // Stopping the resident must bring back the no-status menu; the title is polled because the
    // change arrives asynchronously.
    fake->stop();
    ASSERT_TRUE(spin_until([&] { return tray().value("title", "") == "Quillmere — Not running"; }, 30s));
    shown = tray();
    EXPECT_EQ(shown["icon"], "tray-offline");
    for (auto& row : shown["menu"]) row.erase("id");
    EXPECT_EQ(shown["menu"], exported(quillmere_app::tray::menu(std::nullopt, update_line)));
}

TEST_F(Menu, PauseSettingsOpenAndSignIn) {
    start();
    // "paused" is null, so the pause row starts unchecked.
    fake->push(status_with({{"paused", nullptr}, {"mark", "connected"}}).dump());
    ASSERT_TRUE(tray_icon_is("tray-connected"));
    const std::string pause = "Pause wakes on this " + testing_support::computer;
    click(pause);
    ASSERT_TRUE(spin_until([&] { return !requests_of(*fake, "pause").empty(); }));
    // The click sends one "pause" request naming the menu and asking for paused true.
    EXPECT_EQ(requests_of(*fake, "pause").front(), (Json{{"by", "the Quillmere menu"}, {"paused", true}}));
    // No paused status is ever pushed here, so after the request the pause row must still read
    // state 0.
    spin_for(300ms);
    const Json shown = tray();
    for (const auto& row : shown["menu"]) {
        if (row["label"] == pause) {
            EXPECT_EQ(row["state"], 0) << "only a status moves the mark";
        }
    }

    click("Quillmere settings on " + std::string(quillmere_app::config::site_host));
    ASSERT_TRUE(spin_until([&] { return holds_a_line(home.file("opened")); }));
    // The settings row opens the fixture's site followed by "/account/quillmere", through the
    // xdg-open script.
    EXPECT_EQ(testing_support::read_file(home.file("opened")),
              fixture("status/connected")["site"].get<std::string>() + "/account/quillmere\n");

    click("Open Quillmere");
    EXPECT_TRUE(spin_until([] { return visible_app_windows().size() == 1; }));

    // An empty "spaces" list makes the menu offer sign-in; the wait matches the label's start,
    // without its ellipsis.
    fake->push(status_with({{"spaces", Json::array()}}).dump());
    ASSERT_TRUE(spin_until([&] { return probe("show").find("Sign in with Dovralin") != std::string::npos; }));
    click("Sign in with Dovralin…");
    ASSERT_TRUE(spin_until([&] { return !requests_of(*fake, "login").empty(); }));
    // The login request carries an empty object, and a check_spaces request follows it.
    EXPECT_EQ(requests_of(*fake, "login").front(), Json::object());
    EXPECT_TRUE(spin_until([&] { return !requests_of(*fake, "check_spaces").empty(); }));
}

TEST_F(Menu, AttentionOpensItsSessionInATerminal) {
    start();
    const std::string command = "cd /src/web && claude --resume 9a8b7c6d";
    const Json attention = {{{"id", "good"}, {"what", "held"}, {"folder", "/src/web"}, {"open", command}},
                            {{"id", "bad"}, {"what", "held"}, {"folder", "/src/api"}, {"open", command + "; touch x"}}};
    fake->push(status_with({{"mark", "needs_you"}, {"attention", attention}}).dump());
    ASSERT_TRUE(tray_icon_is("tray-needs-you"));
    // The row names the folder's last part: "/src/web" gives "web needs you — open it".
    click("web needs you — open it");
    ASSERT_TRUE(spin_until([&] { return holds_a_line(home.file("terminal")); }));
    // The terminal gets -e sh -c with the command, then an exec of the person's shell, so an
    // interactive shell follows; "$*" joins the arguments, so their quoting is not visible in the
    // file.
    EXPECT_EQ(testing_support::read_file(home.file("terminal")),
              "-e sh -c " + command + "; exec \"${SHELL:-/bin/sh}\"\n");
    spin_for(500ms);
    // Opening a terminal must not show the app's window.
    EXPECT_TRUE(visible_app_windows().empty());

    click("api needs you — open it");
    // For the "bad" entry the app shows its window, and nothing containing "touch x" reaches the
    // terminal.
    EXPECT_TRUE(spin_until([] { return visible_app_windows().size() == 1; }));
    EXPECT_EQ(testing_support::read_file(home.file("terminal")).find("touch x"), std::string::npos);
}

TEST_F(Menu, RestartAndQuit) {
    start();
    // A keychain entry has no folder; its row offers a restart instead.
    const Json attention = {{{"id", "k"}, {"what", "keychain"}}};
    fake->push(status_with({{"mark", "needs_you"}, {"attention", attention}}).dump());
    ASSERT_TRUE(tray_icon_is("tray-needs-you"));
    // The first registration's sender, compared later against the newest one to see a fresh
    // registration.
    const Json first_sender = json_lines(home.file("items")).front()["sender"];
    click("Quillmere can’t read the keychain — restart Quillmere");
    ASSERT_TRUE(spin_until([&] { return !requests_of(*fake, "stop").empty(); }));
    EXPECT_EQ(requests_of(*fake, "stop").front(), (Json{{"why", "restart from the Quillmere menu"}}));
    // The same process starts over: a new watch and a new registration.
    ASSERT_TRUE(spin_until([&] { return requests_of(*fake, "watch").size() == 2; }, 60s)) << app->stderr_text();
    // The indicator may register more than once; the new image registers from a bus name of its own.
    EXPECT_TRUE(spin_until([&] { return json_lines(home.file("items")).back()["sender"] != first_sender; }, 30s));
    // The process has not exited and has run the program twice, so the restart happened inside the
    // same process.
    EXPECT_FALSE(app->exit_code);
    EXPECT_EQ(app->program_runs().size(), 2u);

    // Clicks Quit only once the new item answers with a menu.
    ASSERT_TRUE(spin_until([&] { return tray().contains("menu"); }));
    click("Quit Quillmere");
    // A clean quit exits with code 0 within 10 s.
    EXPECT_EQ(app->wait_exit(10s), 0);
}

TEST_F(Notifications, OpenTheWindowWhereTheyPoint) {
    for (const bool dark : {false, true}) {
        if (dark) start_over();
        // The light pass leaves GTK_THEME unset; the dark pass first ends the light run, then sets
        // Adwaita:dark.
        start({}, {{"GTK_THEME", dark ? std::optional<std::string>("Adwaita:dark") : std::nullopt}});
        // A delivery of the fixture's Wake log, whose row the page marks.
        const Json wake = {{"event", "notice"}, {"kind", "wake"}, {"space", "personal"}, {"summary", "CI failed"},
                           {"agent", {{"kind", "claude-code"}}}, {"by", "courier"}, {"delivery", "d_ci_main_1"}};
        // The pages show only once a status has come.
        fake->push(status_with({}).dump());
        ASSERT_TRUE(tray_icon_is("tray-connected"));
        // A finished sign-in notice goes in before the wake, so the single-notification count
        // shows it made none.
        fake->push(Json{{"event", "notice"}, {"kind", "login"}, {"ok", true}}.dump());
        fake->push(wake.dump());
        ASSERT_TRUE(spin_until([&] { return notified().size() == 1; }));
        // A second notification, if one were coming, has 300 ms to appear before the count is
        // checked again.
        spin_for(300ms);
        const Json shown = notified().front();
        EXPECT_EQ(shown["summary"], "Personal · Claude Code woken by a message");
        EXPECT_EQ(shown["body"], "CI failed");
        ASSERT_GE(shown["actions"].size(), 1u);
        EXPECT_EQ(shown["actions"][0], "default");
        EXPECT_EQ(notified().size(), 1u) << "a finished sign-in makes no notification";

        // Calls the stub server's test method to act as a click on the notification with this id.
        output_of("gdbus call --session --dest org.freedesktop.Notifications --object-path /dev/quillmere/Test "
                  "--method dev.quillmere.Test.Invoke " + std::to_string(shown["id"].get<int>()));
        ASSERT_TRUE(spin_until([] { return visible_app_windows().size() == 1; }));
        const std::string window = visible_app_windows().front();
        // The window is on the Wake log once the page asks the resident for history with n equal
        // to 200.
        ASSERT_TRUE(spin_until([&] {
            for (const Json& args : requests_of(*fake, "history"))
                if (args.value("n", 0) == 200) return true;
            return false;
        }, 60s)) << app->stderr_text();
        // The rows painted, not the page's "Loading…".
        ASSERT_TRUE(wait_for_new_picture(window, ""));
        save_window_screenshot(window, std::string("notification-wake-log-") + (dark ? "dark" : "light"));
    }
}

TEST_F(Notifications, BodiesStayTextWhereTheServerReadsMarkup) {
    for (const bool markup : {false, true}) {
        if (markup) start_over();
        start(markup ? std::vector<std::string>{"--markup"} : std::vector<std::string>{});
        // The summary becomes the body; a server that reads markup must get "&lt;b&gt;x&lt;/b&gt;
        // &amp; y", which it shows as the literal text.
        const Json wake = {{"event", "notice"}, {"kind", "wake"}, {"space", "personal"}, {"summary", "<b>x</b> & y"}};
        fake->push(wake.dump());
        ASSERT_TRUE(spin_until([&] { return notified().size() == 1; }));
        EXPECT_EQ(notified().front()["body"], markup ? "&lt;b&gt;x&lt;/b&gt; &amp; y" : "<b>x</b> & y");
    }
}

// The program's own update address, which cannot be reached from the tests.
TEST_F(Updates, ACheckFromTheMenuThatFailsSaysSo) {
    start();
    // Counts occurrences of text in the app's stderr so far, resuming one character past each hit.
    auto lines_with = [&](const std::string& text) {
        const std::string err = app->stderr_text();
        std::size_t count = 0;
        for (auto at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++count;
        return count;
    };
    const std::string failed = "quillmere-app: the update check failed: ";
    const std::string automatic = "quillmere-app: checking for updates (";
    // After the check at launch (10 s after the start), so that it neither takes the
    // click's place nor adds a line; the next automatic one is hours away.
    ASSERT_TRUE(spin_until([&] { return lines_with(failed) == 1; }, 150s)) << app->stderr_text();
    ASSERT_EQ(lines_with(automatic), 1u);
    click("Check for updates…");
    const std::string sentence =
        std::string(quillmere_app::config::site_host) + " can't be reached right now; Quillmere looks again later.";
    ASSERT_TRUE(spin_until([&] { return !notified().empty(); }, 150s)) << app->stderr_text();
    EXPECT_EQ(notified().front()["summary"], "Couldn’t check for updates");
    EXPECT_EQ(notified().front()["body"], sentence);
    EXPECT_NE(app->stderr_text().find(failed + sentence + "\n"), std::string::npos) << app->stderr_text();
    // The row is disabled while the check runs and enabled again once it has ended.
    EXPECT_TRUE(spin_until([&] {
        const Json shown = tray();
        for (const auto& row : shown["menu"])
            if (row["label"] == "Check for updates…" && row["enabled"] == true) return true;
        return false;
    })) << tray().dump();
    spin_for(500ms);
    // One more failure line from the click, still a single automatic check, and one notification.
    EXPECT_EQ(lines_with(failed), 2u) << "one line for the click: " << app->stderr_text();
    EXPECT_EQ(lines_with(automatic), 1u);
    EXPECT_EQ(notified().size(), 1u) << "the check at launch notifies nothing";
}

// The tray's menu as a tray host draws it, and a notification as the
// desktop's notification server draws it, in light and in dark.
TEST_F(ScreenshotsOfTheDesktop, TheMenuAndANotificationLightAndDark) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        if (dark) start_over();
        const std::string scheme = dark ? "dark" : "light";
        std::vector<std::pair<std::string, std::string>> theme;
        if (dark) theme.emplace_back("GTK_THEME", "Adwaita:dark");
        // In place of the stub, the desktop's real notification daemon takes the bus name, so
        // start() is not used here.
        notification_server = std::make_unique<BusProgram>("/usr/lib/notification-daemon/notification-daemon",
                                                           "org.freedesktop.Notifications", theme);
        ASSERT_TRUE(notification_server->ready);
        launch();
        const Json attention = {{{"id", "a1"}, {"what", "held"}, {"folder", "/src/web"}}};
        fake->push(status_with({{"mark", "needs_you"}, {"paused", {{"at", 1}, {"by", "the Quillmere menu"}}},
                                {"attention", attention}})
                       .dump());
        ASSERT_TRUE(tray_icon_is("tray-needs-you"));
        const fs::path menu_shot = screenshot_folder() / ("tray-menu-" + scheme + ".png");
        // The old image is removed so that the existence check proves this run drew it.
        fs::remove(menu_shot);
        const std::string drawn = probe("draw '" + menu_shot.string() + "'", dark ? "GTK_THEME=Adwaita:dark " : "");
        EXPECT_TRUE(fs::exists(menu_shot)) << drawn;

        fake->push(Json{{"event", "notice"}, {"kind", "needs_you"}, {"what", "signed_out"}, {"space", "personal"},
                        {"message", "An admin removed this " + testing_support::computer + "’s access."}}
                       .dump());
        // Waits for the daemon's bubble window, then for its painted picture before saving.
        ASSERT_TRUE(spin_until([] { return !visible_windows_of_class("notification-daemon").empty(); }, 30s));
        const std::string bubble = visible_windows_of_class("notification-daemon").front();
        ASSERT_TRUE(wait_for_new_picture(bubble, ""));
        save_window_screenshot(bubble, "notification-signed-out-" + scheme);
    }
}

}  // namespace
