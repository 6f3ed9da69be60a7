#include <gtest/gtest.h>

#include "desktop_support.h"

namespace {

using namespace desktop_testing;

TEST(Window, IsMadeHiddenWithItsTitleAndSizes) {
    AppWindow app;
    GtkWindow* window = GTK_WINDOW(app.shell->window);
    EXPECT_FALSE(gtk_widget_get_visible(app.shell->window));
    EXPECT_STREQ(gtk_window_get_title(window), "Quillmere");
    int width = 0, height = 0;
    gtk_window_get_default_size(window, &width, &height);
    EXPECT_EQ(width, 880);
    EXPECT_EQ(height, 620);
    // Made smaller than its least size, it keeps that size.
    gtk_widget_show(app.shell->window);
    gtk_window_resize(window, 100, 100);
    spin_for(300ms);
    gtk_window_get_size(window, &width, &height);
    EXPECT_GE(width, 360);
    EXPECT_GE(height, 420);
}

TEST(Window, CloseHidesItAndShowBringsItBackWithoutReloading) {
    AppWindow app;
    app.listen("quillmere://open");
    quillmere_app::show(*app.shell, "/");
    ASSERT_TRUE(spin_until([&] { return gtk_widget_get_visible(app.shell->window); }));
    app.page("window.__sameDocument = true;");

    gtk_window_close(GTK_WINDOW(app.shell->window));
    ASSERT_TRUE(spin_until([&] { return !gtk_widget_get_visible(app.shell->window); }));
    EXPECT_TRUE(GTK_IS_WINDOW(app.shell->window));

    quillmere_app::show(*app.shell, "/teams");
    ASSERT_TRUE(spin_until([&] { return app.seen("quillmere://open").size() == 2; }));
    EXPECT_TRUE(gtk_widget_get_visible(app.shell->window));
    EXPECT_EQ(app.seen("quillmere://open"), (Json{"/", "/teams"}));
    EXPECT_EQ(app.page("return location.hash;"), Json("#/teams"));
    EXPECT_EQ(app.page("return window.__sameDocument === true;"), Json(true));  // the page was not loaded again
}

TEST(Window, ShowBeforeTheWindowExistsDoesNothing) {
    quillmere_app::Shell shell;
    quillmere_app::show(shell, "/teams");
    spin_for(50ms);
    EXPECT_EQ(shell.window, nullptr);
}

}  // namespace
