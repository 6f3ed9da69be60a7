#include <gtest/gtest.h>

#include "desktop_support.h"
#include "main/commands.h"

namespace {

using namespace desktop_testing;

// Every page in the window, with the fixture resident answering and its
// connected status shown, in light and in dark.
TEST(Screenshots, EveryPageLightAndDark) {
    for (const bool dark : {false, true}) {
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
        AppWindow app;
        gtk_widget_show(app.shell->window);
        const std::string scheme = dark ? "dark" : "light";
        EXPECT_EQ(app.page("return matchMedia('(prefers-color-scheme: dark)').matches;"), Json(dark));
        save_screenshot(app.shell->view, "not-running-" + scheme);
        Json status = fixture("status/connected");
        status["event"] = "status";
        app.shell->shared.set_last_status(status);
        quillmere_app::watch_again(app.shell->app());
        for (const auto& [route, name] : std::vector<std::pair<std::string, std::string>>{
                 {"/", "overview"}, {"/waiting", "waiting"}, {"/automations", "automations"},
                 {"/log", "wake-log"}, {"/teams", "teams"}, {"/about", "about"}}) {
            quillmere_app::show(*app.shell, route);
            spin_for(1200ms);
            save_screenshot(app.shell->view, name + "-" + scheme);
        }
        // The texts that name this computer below the first screen or in other
        // states: the paused Overview down to its switches, and the Teams page
        // with new teams and a team signed out here.
        Json paused = status;
        paused["paused"] = {{"at", 1}, {"by", "the Quillmere menu"}};
        paused["mark"] = "paused";
        app.shell->shared.set_last_status(paused);
        quillmere_app::watch_again(app.shell->app());
        quillmere_app::show(*app.shell, "/");
        spin_for(1200ms);
        app.page("document.querySelector('[aria-label^=\"On this\"]').scrollIntoView({block: 'end'}); return true;");
        spin_for(300ms);
        save_screenshot(app.shell->view, "overview-paused-" + scheme);
        Json teams = fixture("status/teams");
        teams["event"] = "status";
        app.shell->shared.set_last_status(teams);
        quillmere_app::watch_again(app.shell->app());
        quillmere_app::show(*app.shell, "/teams");
        spin_for(1200ms);
        save_screenshot(app.shell->view, "teams-signed-out-" + scheme);
    }
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
}

}  // namespace
