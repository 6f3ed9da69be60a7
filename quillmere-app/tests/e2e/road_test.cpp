// The road of a wake through the application, with everything real: the
// built quillmere-app on a desktop of its own (with-desktop.sh), the resident
// it starts, quillmere commands as an agent runs them, and the service and
// web site stand-ins in this process. The application is driven only as a
// person's desktop would drive it: its tray menu over the bus, the
// notification server's actions, a second start.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <regex>
#include <thread>

#include "process_support.h"
#include "support/computer_words.h"
#include "support/fake_auth.h"
#include "support/fake_rest.h"
#include "support/fake_service.h"
#include "support/fake_stream.h"
#include "support/resident_process.h"
#include "support/run_program.h"
#include "support/temp_home.h"
#include "util/addresses.h"
#include "util/json.h"

namespace {

using namespace desktop_testing;
using namespace testing_support;
namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

constexpr const char* kSession = "5b0c1d2e-3f40-4152-8364-758697a8b9ca";

fs::path e2e_screenshots() {
    const char* build = std::getenv("QUILLMERE_BUILD_DIR");
    const auto folder = fs::path(build ? build : "build") / "screenshots" / "e2e";
    fs::create_directories(folder);
    return folder;
}

// GTK's own settings file: windows started from now on prefer the dark theme.
void prefer_dark() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    ASSERT_NE(config, nullptr) << "run under with-desktop.sh";
    write_file(fs::path(config) / "gtk-3.0" / "settings.ini", "[Settings]\ngtk-application-prefer-dark-theme=1\n");
}

class Road : public ::testing::Test {
protected:
    void SetUp() override {
        auth.configure([](FakeAuthSettings& s) { s.spaces = {{"personal", "", ""}}; });
        watcher = std::make_unique<BusStub>("status_watcher.py", home.file("items"));
        notifications = std::make_unique<BusStub>("notification_server.py", home.file("notified"));
        ASSERT_TRUE(watcher->ready && notifications->ready);
    }

    void TearDown() override {
        app.reset();
        stop_resident(home.path());
    }

    // What the application and every quillmere it starts are given.
    Env env() const {
        return {{"QUILLMERE_BIN", QUILLMERE_BIN},          {"QUILLMERE_SERVICE", service.url()},
                {"QUILLMERE_SITE", service.url()},         {"QUILLMERE_NO_BROWSER", "1"},
                {"QUILLMERE_OAUTH_CLIENT", ""},            {"QUILLMERE_TOKEN_STORE", "file"},
                {"QUILLMERE_QUIET_MS", "100"},             {"QUILLMERE_GATHER_MS", "300"},
                {"QUILLMERE_TEAM", std::nullopt},          {"QUILLMERE_RESUME_TURN", std::nullopt},
                {"CLAUDE_CODE_SESSION_ID", std::nullopt},  {"CLAUDECODE", std::nullopt}};
    }

    void start_app() { app = std::make_unique<AppProcess>(home.path(), env()); }

    // A quillmere command; `agent` runs it with a Claude Code session's environment.
    ProgramResult command(std::vector<std::string> words, bool agent = false) const {
        ProgramRun run;
        run.args = std::move(words);
        run.env = env();
        if (agent) {
            run.env.emplace_back("CLAUDE_CODE_SESSION_ID", kSession);
            run.env.emplace_back("CLAUDECODE", "1");
        }
        return run_program(run);
    }
    Json status() const { return quillmere_app::parse_json(command({"status", "--json"}).out).value_or(Json()); }

    // The tray item the application registered last, as the probe sees it.
    std::string probe(const std::string& action) const {
        const auto items = json_lines(home.file("items"));
        if (items.empty()) return {};
        const Json& item = items.back();
        return output_of("/usr/bin/python3 '" + stub_path("tray_probe.py") + "' '" + item["sender"].get<std::string>() + "' '" +
                         item["path"].get<std::string>() + "' " + action + " 2>&1");
    }
    Json tray() const { return quillmere_app::parse_json(probe("show")).value_or(Json::object()); }
    // The menu row with that label.
    Json row(const std::string& label) const {
        const Json shown = tray();
        if (const Json* rows = util::field(shown, "menu"); rows != nullptr && rows->is_array())
            for (const Json& row : *rows)
                if (util::json_str(row, "label") == label) return row;
        return Json::object();
    }
    // The menu's first row.
    std::string head() const {
        const Json shown = tray();
        const Json* first = util::pointer(shown, "/menu/0");
        return first != nullptr ? util::json_str(*first, "label") : "";
    }
    void click(const std::string& label) const { probe("click '" + label + "'"); }
    // The item's title read in this process: quick enough on a loaded machine
    // to see a state that lasts the watcher's 2 s pause.
    std::string tray_title() const {
        const auto items = json_lines(home.file("items"));
        if (items.empty()) return {};
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (bus == nullptr) return {};
        GVariant* reply = g_dbus_connection_call_sync(
            bus, util::json_str(items.back(), "sender").c_str(), util::json_str(items.back(), "path").c_str(),
            "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Title"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        g_object_unref(bus);
        if (reply == nullptr) return {};
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        std::string title = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ? g_variant_get_string(value, nullptr) : "";
        g_variant_unref(value);
        g_variant_unref(reply);
        return title;
    }
    bool tray_title_is(const std::string& title, std::chrono::milliseconds limit = 15s) const {
        return wait_until([&] { return tray_title() == title; }, limit);
    }
    std::vector<Json> notified() const { return json_lines(home.file("notified")); }
    // The person clicks the notification.
    void invoke(const Json& notification) const {
        output_of("gdbus call --session --dest org.freedesktop.Notifications --object-path /dev/quillmere/Test "
                  "--method dev.quillmere.Test.Invoke " + std::to_string(util::json_i64(notification, "id")));
    }

    // Waits for the window to show, lets the page settle and saves it.
    void screenshot(const std::string& name, std::chrono::milliseconds settle = 1500ms) {
        ASSERT_TRUE(wait_until([] { return visible_app_windows().size() == 1; }, 10s)) << name;
        std::this_thread::sleep_for(settle);
        const auto path = e2e_screenshots() / (name + ".png");
        const std::string id = visible_app_windows().front();
        (void)std::system(("import -window " + id + " '" + path.string() + "' 2>/dev/null").c_str());
        EXPECT_TRUE(fs::exists(path)) << name;
    }

    // The person signs in from the tray; the browser follows the status's address.
    void sign_in() {
        ASSERT_TRUE(wait_until([&] { return !row("Sign in with Dovralin…").empty(); }, 15s)) << probe("show");
        click("Sign in with Dovralin…");
        std::string url;
        ASSERT_TRUE(wait_until(
            [&] {
                const Json now = status();
                const Json* login = util::field(now, "login");
                url = login ? util::json_str(*login, "url") : "";
                return !url.empty();
            },
            10s))
            << status().dump() << app->stderr_text() << read_file(home.file("quillmere.log"));
        ASSERT_NO_FATAL_FAILURE(screenshot("teams-signing-in"));
        play_browser(url);
        std::string resource;
        for (const auto& request : service.requests())
            if (request.path == kAuthorizePath) resource = util::query_pairs(request.query)["resource"];
        rest.accept_token("personal", fake_jwt(util::Json{{"team", "personal"}, {"aud", resource}, {"grant_id", "grant-personal"}}));
    }


    // An agent's wait woken by a delivery of a workflow run on main that
    // ended with `result`; the wait's result.
    ProgramResult wake(const std::string& delivery, const std::string& result) {
        auto wait = std::async(std::launch::async,
                               [this] { return command({"wait", "type=workflow_run", "branch=main", "--for", "1"}, true); });
        const std::string sub = stream.wait_for_new_hold(last_sub);
        EXPECT_FALSE(sub.empty()) << "the service never heard of the wait";
        last_sub = sub;
        const util::Json event = {{"type", "workflow_run"},
                                  {"sourceKind", "github"},
                                  {"result", result},
                                  {"subject", {{"branch", "main"}}},
                                  {"plain", {{"title", "CI " + result}, {"repo", "acme/web"}}}};
        stream.push(util::Json{{"type", "delivery"},
                               {"id", delivery},
                               {"subscription", sub},
                               {"kind", "wake"},
                               {"reason", "event"},
                               {"lines", "CI " + result + " on main"},
                               {"fields", {{"sub", {{"id", sub}}}, {"events", util::Json::array({event})}}}});
        return wait.get();
    }

    std::size_t stream_ended_lines() const {
        std::size_t n = 0;
        const std::string err = app->stderr_text();
        for (std::size_t at = 0; (at = err.find("the resident's stream ended", at)) != std::string::npos; ++at) ++n;
        return n;
    }

    TempHome home;
    FakeService service;
    FakeAuthServer auth{service};
    FakeRest rest{service};
    FakeStream stream{service};
    std::unique_ptr<BusStub> watcher, notifications;
    std::unique_ptr<AppProcess> app;
    std::string last_sub;
};

TEST_F(Road, OfAWake) {
    // A resident of another program holds the data folder.
    const fs::path other = home.file("other") / "quillmere";
    fs::create_directories(other.parent_path());
    fs::copy_file(QUILLMERE_BIN, other);
    Program::Options options;
    options.program = other.string();
    for (const auto& [name, value] : env())
        if (value) options.env[name] = *value;
    Program stranger(home.path(), options);
    ASSERT_TRUE(Client::connect(socket_in(home.path()), 10s));

    start_app();
    ASSERT_TRUE(wait_until([&] { return app->stderr_text().find("replaced the resident") != std::string::npos; }, 20s))
        << app->stderr_text();
    const std::string err = app->stderr_text();
    const std::regex replaced("quillmere-app: replaced the resident \\((\\{.*\\})\\) with this app's \"0\\.6\\.9\"\n");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(err, found, replaced)) << err;
    EXPECT_NE(found[1].str().find(other.string()), std::string::npos) << found[1].str();
    EXPECT_TRUE(stranger.wait_exit(10s).has_value()) << "the other program's resident is still running";
    ASSERT_TRUE(wait_until([&] { return head() == "Quillmere · not signed in"; }, 20s)) << probe("show");

    // Sign-in from the tray.
    ASSERT_NO_FATAL_FAILURE(sign_in());
    ASSERT_TRUE(wait_until([&] { return head() == "Quillmere · connected to 1 team"; }, 20s)) << probe("show");
    EXPECT_EQ(util::json_str(tray(), "icon"), "tray-connected");
    const Json signed_in = status();
    const Json* spaces = util::field(signed_in, "spaces");
    ASSERT_TRUE(spaces != nullptr && spaces->is_array() && spaces->size() == 1u) << signed_in.dump();
    EXPECT_EQ(util::json_str(spaces->front(), "space"), "personal");
    ASSERT_NO_FATAL_FAILURE(screenshot("teams-connected-light"));

    // The wake: the agent's wait prints it, the desktop shows one notification.
    const ProgramResult woken = wake("d1", "failure");
    EXPECT_EQ(woken.code, 0) << woken.out << woken.err;
    EXPECT_NE(woken.out.find("CI failure on main"), std::string::npos) << woken.out;
    ASSERT_TRUE(wait_until([&] { return notified().size() == 1; }, 10s));
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(notified().size(), 1u);
    const Json shown = notified().front();
    EXPECT_EQ(shown["summary"], "Personal · Claude Code woken");
    EXPECT_EQ(shown["body"], "github workflow_run failure on main");
    EXPECT_TRUE(wait_until([&] { return std::regex_search(probe("show"), std::regex("last wake \\d\\d:\\d\\d")); }, 10s))
        << probe("show");
    invoke(shown);
    ASSERT_NO_FATAL_FAILURE(screenshot("wake-log-light"));

    // Pause from the tray, and back.
    const std::string& computer = testing_support::computer;
    const std::string pause = "Pause wakes on this " + computer;
    click(pause);
    ASSERT_TRUE(tray_title_is("Quillmere — Paused on this " + computer));
    EXPECT_EQ(util::json_str(tray(), "icon"), "tray-paused");
    EXPECT_EQ(head(), "Quillmere · wakes paused on this " + computer);
    EXPECT_EQ(row(pause)["state"], 1);
    EXPECT_TRUE(util::json_set(status(), "paused"));
    click("Open Quillmere");
    ASSERT_NO_FATAL_FAILURE(screenshot("overview-paused-light"));
    click(pause);
    ASSERT_TRUE(tray_title_is("Quillmere — Connected"));
    EXPECT_EQ(row(pause)["state"], 0);

    // Down and back: the watcher starts a new resident. Nothing here asks
    // the resident anything until the tray is back, since a quillmere
    // command would start one itself.
    const auto killed = util::as_i64(util::field(status(), "pid"));
    ASSERT_TRUE(killed && *killed > 0);
    ASSERT_EQ(::kill(static_cast<pid_t>(*killed), SIGKILL), 0);
    EXPECT_TRUE(tray_title_is("Quillmere — Not running", 5s)) << probe("show");
    // The window's banner lasts the watcher's 2 s pause.
    ASSERT_NO_FATAL_FAILURE(screenshot("not-running-light", 300ms));
    ASSERT_TRUE(tray_title_is("Quillmere — Connected", 10s)) << probe("show");
    const auto started = util::as_i64(util::field(status(), "pid"));
    ASSERT_TRUE(started.has_value());
    EXPECT_NE(*started, *killed);
    EXPECT_EQ(stream_ended_lines(), 1u) << app->stderr_text();

    // Quit from the tray: the application ends, the resident stays.
    click("Quit Quillmere");
    EXPECT_EQ(app->wait_exit(10s), 0) << app->stderr_text();
    EXPECT_TRUE(Client::connect(socket_in(home.path()), 1s));

    // In the dark, the same resident: a second start shows the window, and
    // the next wake's notification opens the Wake log.
    prefer_dark();
    start_app();
    ASSERT_TRUE(tray_title_is("Quillmere — Connected", 20s)) << app->stderr_text();
    AppProcess second(home.path(), env());
    EXPECT_EQ(second.wait_exit(10s), 0);
    ASSERT_NO_FATAL_FAILURE(screenshot("overview-dark"));
    const ProgramResult again = wake("d2", "success");
    EXPECT_EQ(again.code, 0) << again.out << again.err;
    ASSERT_TRUE(wait_until([&] { return notified().size() == 2; }, 10s));
    invoke(notified().back());
    ASSERT_NO_FATAL_FAILURE(screenshot("wake-log-dark"));
    click("Quit Quillmere");
    EXPECT_EQ(app->wait_exit(10s), 0) << app->stderr_text();
}

}  // namespace
