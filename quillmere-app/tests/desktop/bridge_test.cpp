/*
 * Drives window.__qmBridge inside AppWindow's real web view, with a fake resident behind it. It
 * covers local_call answering with replies, refusals or failure; a held call not blocking others;
 * bad commands refused before anything is sent; watch_again's order of events; open_url through a
 * fake xdg-open; pick_folder steered by xdotool keystrokes; and only the app's own page reaching
 * the bridge.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "desktop_support.h"
#include "main/commands.h"
#include "main/desktop/bridge.h"
#include "support/app_support.h"
#include "support/resident_process.h"

namespace {

using namespace desktop_testing;
using testing_support::ScopedEnv;

// The page's invocation of a command: {"value": result} or {"error": text}.
std::string invoke(const std::string& command, const std::string& args) {
    // Builds the page script: {value} when the command resolves, {error: message} when it rejects.
    // args is JavaScript source placed as it stands, so object literals with bare keys work.
    return "try { return { value: await window.__qmBridge.invoke('" + command + "', " + args +
           ") }; } catch (e) { return { error: e.message }; }";
}

TEST(Bridge, LocalCallAnswersWithTheResidentsReplyOrItsFailure) {
    AppWindow app;
    auto reply = app.page(invoke("local_call", "{op: 'daemon', args: {action: 'status'}}"));
    ASSERT_TRUE(reply && reply->contains("value")) << (reply ? reply->dump() : "");
    // The envelope members are stripped before comparing with the stored fixture reply.
    EXPECT_EQ(without_envelope((*reply)["value"]), fixture("replies/daemon-status"));
    EXPECT_EQ(requests_of(*app.fake, "daemon").back(), (Json{{"action", "status"}}));

    // The first fake is stopped and released before a new one listens on the same socket path.
    app.fake->stop();
    app.fake.reset();
    app.fake = std::make_unique<testing_support::FakeResident>(
        testing_support::socket_in(app.home.path()), [](const testing_support::FakeLocalRequest&) {
            return testing_support::FakeReply::with({{"ok", false}, {"message", "no such thing"}});
        });
    reply = app.page(invoke("local_call", "{op: 'logout', args: {}}"));
    ASSERT_TRUE(reply && reply->contains("value")) << "a refusal resolves: " << (reply ? reply->dump() : "");
    EXPECT_EQ(without_envelope((*reply)["value"]), (Json{{"ok", false}, {"message", "no such thing"}}));

    app.fake->stop();
    // With no fake listening, the command rejects with the fixed failure text.
    EXPECT_EQ(app.page(invoke("local_call", "{op: 'daemon', args: {}}")),
              (Json{{"error", "The Quillmere process cannot be reached."}}));
}

TEST(Bridge, AHeldCallHoldsUpNothingElse) {
    AppWindow app;
    app.page("window.__held = window.__qmBridge.invoke('local_call', {op: 'hold', args: {}}).then(() => 'answered');");
    // Timing starts only once "hold" has reached the fake, so the held call is surely in flight.
    ASSERT_TRUE(spin_until([&] { return !requests_of(*app.fake, "hold").empty(); }));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(app.page(invoke("watch_again", "{}")), (Json{{"value", nullptr}}));
    auto reply = app.page(invoke("local_call", "{op: 'waits', args: {}}"));
    ASSERT_TRUE(reply && reply->contains("value"));
    EXPECT_EQ(without_envelope((*reply)["value"]), fixture("replies/waits-mine"));
    // watch_again and the waits call must both finish within 5 seconds while "hold" stays
    // unanswered. The race with a 100 ms timer then shows it is still pending.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(app.page("return await Promise.race([window.__held, new Promise((r) => setTimeout(() => r('held'), 100))]);"),
              Json("held"));
}

TEST(Bridge, RefusesUnknownCommandsAndBadArguments) {
    AppWindow app;
    const auto before = app.fake->requests().size();
    struct Case {
        std::string command, args, error;
    };
    // Command names and argument types are checked before anything is sent: "op" must be text,
    // "args" must be present, and the argument must be an object.
    for (const Case& c : std::vector<Case>{
             {"delete_everything", "{}", "There is no command delete_everything."},
             {"local_call", "{args: {}}", "The command local_call needs \"op\", a text."},
             {"local_call", "{op: 7, args: {}}", "The command local_call needs \"op\", a text."},
             {"local_call", "{op: 'stop'}", "The command local_call needs \"args\"."},
             {"open_url", "{url: 5}", "The command open_url needs \"url\", a text."},
             {"watch_again", "'nope'", "The command watch_again needs an argument object."},
         }) {
        EXPECT_EQ(app.page(invoke(c.command, c.args)), (Json{{"error", c.error}})) << c.command << " " << c.args;
    }
    // After 100 ms no new request has reached the fake, so none of the refused calls got through.
    spin_for(100ms);
    EXPECT_EQ(app.fake->requests().size(), before);
}

TEST(Bridge, WatchAgainSendsTheStoredStatusOrDown) {
    AppWindow app;
    app.listen("quillmere://event");
    app.page("await window.__qmBridge.invoke('watch_again', {});");
    const Json status = fixture("status/connected");
    app.shell->shared.set_last_status(status);
    app.page("await window.__qmBridge.invoke('watch_again', {});");
    ASSERT_TRUE(spin_until([&] {
        const Json seen = app.seen("quillmere://event");
        return !seen.empty() && seen.back() == status;
    }));
    // The interface's own start asks too, at a moment of its own (a hidden
    // page draws late): what counts is "down" before the status was stored.
    const Json seen = app.seen("quillmere://event");
    // If "down" is missing, find yields end, which is never before the status's position, so the
    // check fails.
    const auto down = std::find(seen.begin(), seen.end(), Json{{"event", "down"}});
    EXPECT_TRUE(down < std::find(seen.begin(), seen.end(), status)) << seen.dump();
}

TEST(Bridge, OpenUrlOpensOnlyTheSitesPages) {
    AppWindow app;
    const auto opener = app.home.file("bin");
    std::filesystem::create_directories(opener);
    // The fake xdg-open appends each argument as a line to `opened`, so every opening leaves a
    // trace.
    app_testing::write_script(opener / "xdg-open", "printf '%s\\n' \"$@\" >> " + app.home.file("opened").string() + "\n");
    ScopedEnv path{"PATH", opener.string() + ":" + std::getenv("PATH")};
    const std::string site = quillmere_app::web_site(std::nullopt);
    const std::string page = site + "/Docs?x=1#y";
    EXPECT_EQ(app.page(invoke("open_url", "{url: " + Json(page).dump() + "}")), (Json{{"value", nullptr}}));
    EXPECT_EQ(app.page(invoke("open_url", "{url: 'https://elsewhere.example/'}")),
              (Json{{"error", "Only " + site + " pages open from here."}}));
    ASSERT_TRUE(spin_until([&] { return std::filesystem::exists(app.home.file("opened")); }));
    // The extra 200 ms gives a wrongly allowed second opening time to append. The file must then
    // hold only the site's page.
    spin_for(200ms);
    EXPECT_EQ(testing_support::read_file(app.home.file("opened")), page + "\n");
}

TEST(Bridge, PickFolderGivesTheChosenFolderOrNull) {
    AppWindow app;
    // The window must be visible before the chooser can open over it.
    quillmere_app::show(*app.shell, "/");
    ASSERT_TRUE(spin_until([&] { return gtk_widget_get_visible(app.shell->window); }));
    // Types into the chooser once it shows, while the main loop turns.
    auto pick = [&](const std::string& keys) {
        app.page("window.__picked = undefined; window.__qmBridge.invoke('pick_folder', {}).then((v) => { window.__picked = { value: v }; });");
        // Runs in the background so the main loop keeps turning. timeout bounds xdotool's wait for
        // a window whose title starts with "Where should", and the keys are sent only after it
        // appears.
        std::system(("(timeout 30 xdotool search --sync --onlyvisible --name '^Where should' >/dev/null; " + keys + ") &").c_str());
        spin_until([&] { return app.page("return window.__picked !== undefined;") == Json(true); });
        return app.page("return window.__picked;");
    };
    // Escape cancels the chooser, and the command resolves with null.
    EXPECT_EQ(pick("xdotool key Escape"), (Json{{"value", nullptr}}));

    const auto folder = app.home.file("a folder");
    std::filesystem::create_directories(folder);
    // It opens on the recent files, where a typed location goes nowhere: home
    // first, then the location entry.
    EXPECT_EQ(pick("xdotool key alt+Home; sleep 0.5; xdotool key ctrl+l; sleep 0.5; xdotool type --delay 20 '" +
                   folder.string() + "'; sleep 0.5; xdotool key Return"),
              (Json{{"value", folder.string()}}));
}

// Leaving the page and window.open must both be stopped: after 500 ms the view still shows the
// same URI.
TEST(Bridge, OnlyTheAppsOwnPageReachesIt) {
    AppWindow app;
    const std::string before = webkit_web_view_get_uri(app.shell->view);
    // The page tries to leave and to open a window.
    app.page("location.href = 'https://elsewhere.example/'; return true;");
    app.page("return window.open('https://elsewhere.example/') === null;");
    spin_for(500ms);
    EXPECT_EQ(webkit_web_view_get_uri(app.shell->view), before);

    // A page of another origin in a view that has the bridge but not the
    // navigation guard finds no bridge and is not answered.
    quillmere_app::Shell other;
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    quillmere_app::install_bridge(other, content);
    other.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    // Takes the floating reference of the new view, so this test holds it.
    g_object_ref_sink(other.view);
    webkit_web_view_load_uri(other.view, "data:text/html,<p>elsewhere</p>");
    // Waits until the data: page has loaded before probing it.
    ASSERT_TRUE(spin_until([&] { return run_in_page(other.view, "return location.protocol;", 1s) == Json("data:"); }));
    const auto requests = app.fake->requests().size();
    EXPECT_EQ(run_in_page(other.view, "return typeof window.__qmBridge;"), Json("undefined"));
    // Posting straight to the message handler rejects with the fixed refusal text. The last check
    // shows that no request reached the fake.
    EXPECT_EQ(run_in_page(other.view, "try { await window.webkit.messageHandlers.qm.postMessage({command: 'local_call', args: {op: "
                       "'logout', args: {}}}); return 'answered'; } catch (e) { return e.message || String(e); }"),
              Json("Only the Quillmere app's own page may use its commands."));
    spin_for(200ms);
    EXPECT_EQ(app.fake->requests().size(), requests);
}

}  // namespace
