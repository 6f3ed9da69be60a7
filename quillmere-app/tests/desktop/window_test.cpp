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
    // A 100 by 100 request is below the least size, so after the main loop runs the window must
    // still be at least 360 by 420.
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
    // A marker on the page's window object; it survives only if the document is not loaded again.
    app.page("window.__sameDocument = true;");

    gtk_window_close(GTK_WINDOW(app.shell->window));
    ASSERT_TRUE(spin_until([&] { return !gtk_widget_get_visible(app.shell->window); }));
    // Closing must leave the window object alive for the next show.
    EXPECT_TRUE(GTK_IS_WINDOW(app.shell->window));

    quillmere_app::show(*app.shell, "/teams");
    ASSERT_TRUE(spin_until([&] { return app.seen("quillmere://open").size() == 2; }));
    EXPECT_TRUE(gtk_widget_get_visible(app.shell->window));
    EXPECT_EQ(app.seen("quillmere://open"), (Json{"/", "/teams"}));
    EXPECT_EQ(app.page("return location.hash;"), Json("#/teams"));
    EXPECT_EQ(app.page("return window.__sameDocument === true;"), Json(true));  // the page was not loaded again
}

TEST(Window, ARouteSentBeforeThePageListensWaitsForItsFirstListener) {
    AppWindow app;
    quillmere_app::show(*app.shell, "/");
    ASSERT_TRUE(spin_until([&] { return gtk_widget_get_visible(app.shell->window); }));
    // A page of the app's origin that does not listen, as the interface is
    // until it has drawn itself: the origin's answer for a missing file.
    bool loaded = false;
    // The unary + turns the lambda into a plain function pointer for G_CALLBACK. The handler is
    // disconnected right after the wait, so it never writes to the local loaded once that is gone.
    const gulong watch = g_signal_connect(app.shell->view, "load-changed",
                                          G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer done) {
                                              if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
                                          }),
                                          &loaded);
    webkit_web_view_load_uri(app.shell->view, "quillmere-app://app/starting");
    const bool finished = spin_until([&] { return loaded; });
    g_signal_handler_disconnect(app.shell->view, watch);
    ASSERT_TRUE(finished);
    ASSERT_EQ(app.page("return [location.href, typeof window.__qmBridge];"),
              (Json{"quillmere-app://app/starting", "object"}));

    quillmere_app::show(*app.shell, "/teams");
    // Of two routes sent before anyone listens, only the last is held: the first listener gets
    // just "/log?delivery=d_ci_main_1".
    quillmere_app::show(*app.shell, "/log?delivery=d_ci_main_1");
    app.listen("quillmere://open");
    ASSERT_TRUE(spin_until([&] { return !app.seen("quillmere://open").empty(); }));
    EXPECT_EQ(app.seen("quillmere://open"), (Json{"/log?delivery=d_ci_main_1"}));

    // The held route is given once; later routes reach every listener.
    app.page("window.__late = []; await window.__qmBridge.listen('quillmere://open', (p) => window.__late.push(p));");
    quillmere_app::show(*app.shell, "/about");
    ASSERT_TRUE(spin_until([&] { return app.seen("quillmere://open").size() == 2; }));
    EXPECT_EQ(app.seen("quillmere://open"), (Json{"/log?delivery=d_ci_main_1", "/about"}));
    EXPECT_EQ(app.page("return window.__late;"), (Json{"/about"}));
}

TEST(Window, ShowBeforeTheWindowExistsDoesNothing) {
    // A Shell with no window made; show must leave shown false.
    quillmere_app::Shell shell;
    quillmere_app::show(shell, "/teams");
    bool after = false;  // handed to the main thread after the show's own task
    quillmere_app::run_on_main([&after] { after = true; });
    ASSERT_TRUE(spin_until([&] { return after; }));
    EXPECT_FALSE(shell.shown);
}

}  // namespace
