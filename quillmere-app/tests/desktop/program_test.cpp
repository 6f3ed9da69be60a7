/*
 * Runs the real app as a child process against a fixture resident in a temporary home and checks
 * it from outside: which requests reach the fake, what the fake QUILLMERE_BIN logged, which X
 * windows show and what they paint. Each test gets a fresh home and fake from the Program fixture.
 * wait_for_watch serves as the sign that the app has started, since it opens one watch stream.
 * Tests needing a window set QUILLMERE_APP_OPEN, which AppProcess otherwise unsets.
 */
#include <gtest/gtest.h>

#include "process_support.h"
#include "support/app_support.h"

namespace {

using namespace desktop_testing;

// The connected status fixture tagged as a status event, pushed onto the watch stream as one JSON
// line.
Json status_line() {
    Json status = fixture("status/connected");
    status["event"] = "status";
    return status;
}

struct Program : ::testing::Test {
    testing_support::TempHome home;
    std::unique_ptr<testing_support::FakeResident> fake = fixture_resident(home.path());

    bool wait_for_watch() {
        return spin_until([&] { return fake->streams() == 1; }, 60s);
    }
};

TEST_F(Program, StartsWithNoWindowAndKeepsTheResident) {
    AppProcess app(home.path());
    ASSERT_TRUE(wait_for_watch()) << app.stderr_text();
    spin_for(500ms);
    // The half-second pause gives any later runs time to be logged; exactly one run, with these
    // arguments, is expected.
    EXPECT_EQ(app.program_runs(), std::vector<std::string>{"ensure-resident --exact"});
    EXPECT_TRUE(visible_app_windows().empty());
}

TEST_F(Program, OpensAtStartWhenAskedAndFollowsTheStream) {
    AppProcess app(home.path(), {{"QUILLMERE_APP_OPEN", ""}});
    ASSERT_TRUE(spin_until([] { return visible_app_windows().size() == 1; }, 60s)) << app.stderr_text();
    EXPECT_EQ(window_size(visible_app_windows().front()), "880x620");
    ASSERT_TRUE(wait_for_watch());
    fake->push(status_line().dump());
    const Json recent = {{"mine", true}, {"n", 3}};
    ASSERT_TRUE(spin_until([&] { return requests_of(*fake, "history").size() == 1; }, 60s));
    EXPECT_EQ(requests_of(*fake, "history").front(), recent);
    EXPECT_TRUE(spin_until([&] {
        const auto calls = requests_of(*fake, "daemon");
        return std::count(calls.begin(), calls.end(), Json{{"action", "status"}}) >= 2;  // the keeper's and the page's
    }));
    fake->push(status_line().dump());
    EXPECT_TRUE(spin_until([&] { return requests_of(*fake, "history").size() == 2; }, 60s));
}

TEST_F(Program, ASecondStartShowsTheFirstOnesWindowAndEnds) {
    AppProcess first(home.path());
    ASSERT_TRUE(wait_for_watch()) << first.stderr_text();
    ASSERT_TRUE(visible_app_windows().empty());
    AppProcess second(home.path());
    // The second start is expected to hand over to the first and exit 0, after which the first
    // shows its window; a single watch request shows the second never opened its own stream.
    EXPECT_EQ(second.wait_exit(30s), 0);
    EXPECT_TRUE(spin_until([] { return visible_app_windows().size() == 1; }, 30s));
    EXPECT_FALSE(first.exit_code);
    spin_for(500ms);
    EXPECT_EQ(requests_of(*fake, "watch").size(), 1u);
}

TEST_F(Program, ShowsTheResidentDownAndBackAgain) {
    AppProcess app(home.path(), {{"QUILLMERE_APP_OPEN", ""}});
    ASSERT_TRUE(wait_for_watch()) << app.stderr_text();
    fake->push(status_line().dump());
    ASSERT_TRUE(spin_until([] { return visible_app_windows().size() == 1; }, 60s));
    const std::string window = visible_app_windows().front();
    // The page asks for the recent wakes once it has the status: then it is painted.
    ASSERT_TRUE(spin_until([&] { return !requests_of(*fake, "history").empty(); }, 60s));
    // An empty before means any non-empty picture that holds still counts.
    ASSERT_TRUE(wait_for_new_picture(window, ""));
    const std::string connected = window_pixels(window);
    // Stopping the fake ends the stream; the app is expected to log the quoted line and retry
    // after 2 s.
    fake->stop();
    const std::string ended =
        "quillmere-app: the resident's stream ended (The Quillmere process went away.); again in 2 s\n";
    ASSERT_TRUE(spin_until([&] { return app.stderr_text().find(ended) != std::string::npos; }, 30s))
        << app.stderr_text();
    ASSERT_TRUE(wait_for_new_picture(window, connected)) << "the down banner is painted";
    save_window_screenshot(window, "program-resident-down");
    const std::string down = window_pixels(window);

    // A new fake on the same home's socket stands for the resident coming back; the app's retry
    // must open a fresh watch.
    fake = fixture_resident(home.path());
    ASSERT_TRUE(wait_for_watch());
    fake->push(status_line().dump());
    ASSERT_TRUE(wait_for_new_picture(window, down)) << "the banner goes";
    save_window_screenshot(window, "program-resident-back");
}

// Each start writes the tray's images into the same folder of this user,
// so that starts (here ended without a chance to clean up) leave one behind.
TEST_F(Program, StartsReuseOneFolderOfTrayImages) {
    namespace fs = std::filesystem;
    const fs::path runtime = home.file("runtime"), temporary = home.file("tmp");
    struct Case {
        const char* name;
        fs::path parent;
        std::vector<std::pair<std::string, std::optional<std::string>>> env;
    };
    // The first case sets a runtime folder; the second unsets it and sets TMPDIR instead.
    const Case cases[] = {
        {"XDG_RUNTIME_DIR", runtime, {{"XDG_RUNTIME_DIR", runtime.native()}}},
        {"the temporary folder", temporary, {{"XDG_RUNTIME_DIR", std::nullopt}, {"TMPDIR", temporary.native()}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(c.parent);
        fs::permissions(c.parent, fs::perms::owner_all);
        // Two starts in a row, each killed when its AppProcess is destroyed at the end of the
        // inner block; waiting for the fake's streams to drop to 0 makes sure one app is gone
        // before the next starts.
        for (int start = 0; start < 2; ++start) {
            {
                AppProcess app(home.path(), c.env);
                ASSERT_TRUE(wait_for_watch()) << app.stderr_text();
            }
            ASSERT_TRUE(spin_until([&] { return fake->streams() == 0; }));
        }
        std::vector<std::string> folders;
        for (const auto& entry : fs::directory_iterator(c.parent))
            if (entry.path().filename().native().starts_with("quillmere-app")) folders.push_back(entry.path());
        ASSERT_EQ(folders.size(), 1u);
        std::vector<std::string> images;
        for (const auto& entry : fs::directory_iterator(folders.front())) images.push_back(entry.path().filename());
        std::sort(images.begin(), images.end());
        EXPECT_EQ(images, (std::vector<std::string>{"32x32.png", "menu-attention-dot.png", "tray-connected.png",
                                                    "tray-needs-you.png", "tray-offline.png", "tray-paused.png"}));
        EXPECT_EQ(fs::status(folders.front()).permissions(), fs::perms::owner_all);
    }
}

TEST_F(Program, EndsWithStatusOneWithoutADisplay) {
    // With neither display variable set, the app must exit with status 1 and say so on stderr.
    AppProcess app(home.path(), {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
    EXPECT_EQ(app.wait_exit(10s), 1);
    EXPECT_TRUE(app.stderr_text().starts_with("the Quillmere app")) << app.stderr_text();
}

}  // namespace
