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
    }
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
}

}  // namespace
