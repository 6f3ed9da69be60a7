/*
 * Runs the GTK side of the program. `run_program` builds the GtkApplication, whose startup signal
 * runs `setup`. `setup` wires notifications, creates the hidden window with its web view, builds
 * the tray, and starts the keeper thread and the update checks. Other threads reach GTK only
 * through `run_on_main`, which hands a heap-held task to the default main context; ShellSink
 * routes the keeper's events, tray redraws and notifications that way. `show` and `emit` carry
 * routes and events to the page, and `quit` records the code that `end_process` passes to `_Exit`.
 */
#include "main/desktop/shell.h"


#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "assets/assets.h"
#include "assets/config.h"
#include "link/link.h"
#include "main/desktop/actions.h"
#include "main/desktop/bridge.h"
#include "main/desktop/notify.h"
#include "main/desktop/page.h"
#include "main/threads.h"
#include "tray/desktop/indicator.h"
#include "update/check.h"
#include "util/json.h"

namespace quillmere_app {

namespace {

gboolean run_task(gpointer data) {
    auto* task = static_cast<std::function<void()>*>(data);
    // The task runs through guarded, and G_SOURCE_REMOVE makes it run once; the destroy notify in
    // run_on_main frees it.
    guarded(*task);
    return G_SOURCE_REMOVE;
}

GdkPixbuf* window_icon() {
    // Null when the asset is missing, fails to unpack or fails to decode; the window then has no
    // icon.
    const assets::Asset* asset = assets::find(assets::icons(), "/32x32.png");
    if (!asset) return nullptr;
    auto bytes = assets::unpack(*asset);
    if (!bytes) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GdkPixbuf* icon = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()), bytes->size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        icon = gdk_pixbuf_loader_get_pixbuf(loader);
        // The loader owns its pixbuf, so the extra reference keeps the icon after the loader is
        // released; the caller drops it.
        if (icon) g_object_ref(icon);
    }
    g_object_unref(loader);
    return icon;
}

// A close request hides the window; it is never destroyed.
gboolean hide_on_close(GtkWidget* window, GdkEvent*, gpointer) {
    // Returning TRUE stops the default handler, which would destroy the window; the view and its
    // loaded page stay.
    gtk_widget_hide(window);
    return TRUE;
}

WebKitWebView* make_view(Shell& shell) {
    WebKitWebContext* context = webkit_web_context_get_default();
    // The scheme is registered on the default context before any view can request a page from it.
    register_app_scheme(context);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    install_bridge(shell, content);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              content, nullptr));
    // The view holds its own reference to the content manager, so this local one is released.
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    keep_on_app_origin(view);
    return view;
}

void on_startup(GApplication* application, gpointer data) {
    Shell& shell = *static_cast<Shell*>(data);
    g_application_hold(application);  // the application ends only through `quit`
    // A failed step prints its sentence and ends with code 1; the hold above is released only by
    // the quit.
    if (auto ready = setup(shell); !ready) {
        std::fprintf(stderr, "the Quillmere app could not start: %s\n", ready.error().c_str());
        quit(shell, 1);
    }
}

// The start itself activates once; every later activation is a second start.
void on_activate(GApplication*, gpointer data) {
    Shell& shell = *static_cast<Shell*>(data);
    // The first activate comes from g_application_run itself and only sets the flag; each later
    // one shows the window at "/".
    if (!shell.activated) {
        shell.activated = true;
        return;
    }
    show(shell, "/");
}

[[noreturn]] void end_process(int code) {
    // Flushes first because _Exit skips stdio's buffers.
    std::fflush(stdout);
    std::fflush(stderr);
    // The keeper and the watcher never end; nothing waits for them.
    std::_Exit(code);
}

}  // namespace

void ShellSink::emit_event(const Json& event) {
    // The event is copied into the task, so the caller's Json may go before the main thread emits
    // it.
    run_on_main([this, event] { emit(shell_, "quillmere://event", event); });
}

void ShellSink::redraw_tray(std::optional<Json> status) {
    run_on_main([status = std::move(status)] { tray::update(status); });
}

void ShellSink::notify(const AppNotification& notification) {
    run_on_main([notification] { show_notification(notification); });
}

void ShellSink::run_on_main(std::function<void()> task) { quillmere_app::run_on_main(std::move(task)); }

void run_on_main(std::function<void()> task) {
    // With no context given this targets the default main context: the task runs at once when the
    // caller owns it, otherwise it is queued; the destroy notify deletes it either way.
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)),
                               [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

util::Result<void> create_window(Shell& shell) {
    // A second call leaves the existing window alone.
    if (shell.window) return {};
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!window) return util::fail("cannot create the window");
    gtk_window_set_title(GTK_WINDOW(window), config::product_name);
    // Opens at 880 by 620, and can never be shrunk below 360 by 420.
    gtk_window_set_default_size(GTK_WINDOW(window), 880, 620);
    GdkGeometry least{};
    least.min_width = 360;
    least.min_height = 420;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &least, GDK_HINT_MIN_SIZE);
    gtk_window_set_role(GTK_WINDOW(window), "main");
    if (GdkPixbuf* icon = window_icon()) {
        gtk_window_set_icon(GTK_WINDOW(window), icon);
        g_object_unref(icon);
    }
    g_signal_connect(window, "delete-event", G_CALLBACK(hide_on_close), nullptr);
    if (shell.application) gtk_window_set_application(GTK_WINDOW(window), shell.application);
    // The view is built and added before the window is stored in the shell.
    shell.view = make_view(shell);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(shell.view));
    gtk_widget_show(GTK_WIDGET(shell.view));
    shell.window = window;
    // The page starts loading now, while the window stays hidden until `show`.
    webkit_web_view_load_uri(shell.view, app_page);
    return {};
}

namespace {

// The page of a hidden view may not have started yet, and would miss the
// route's event: the first show puts the route in the page's own address.
void open_page_at(Shell& shell, const std::string& route) {
    // "/", "?", "=" and "&" stay unescaped, so "/teams?x=1" keeps its form in the fragment while
    // "/a b" becomes "/a%20b".
    char* escaped = g_uri_escape_string(route.c_str(), "/?=&", FALSE);
    webkit_web_view_load_uri(shell.view, (std::string(app_page) + "#" + escaped).c_str());
    g_free(escaped);
}

}  // namespace

void show(Shell& shell, std::string route) {
    // Capturing the shell by reference holds because the Shell is never destroyed.
    run_on_main([&shell, route = std::move(route)] {
        if (!shell.window) return;
        // std::exchange marks the window shown and returns the old flag, so only the first show
        // reloads the page with the route in its fragment.
        if (!std::exchange(shell.shown, true)) open_page_at(shell, route);
        gtk_widget_show(shell.window);
        gtk_window_deiconify(GTK_WINDOW(shell.window));
        gtk_window_present(GTK_WINDOW(shell.window));
        // The open event goes out on every show; when the page has no listener yet, the bridge
        // keeps the last route for its first one.
        emit(shell, "quillmere://open", Json(route));
    });
}

void emit(Shell& shell, const char* event, const Json& payload) {
    if (!shell.view) return;
    const char* uri = webkit_web_view_get_uri(shell.view);
    // Events reach only the app's own page; with no view or a foreign page they are dropped.
    if (!uri || !is_app_page(uri)) return;
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "event", "s", event);
    // The payload travels as JSON text, which the bridge parses before calling the listeners.
    g_variant_dict_insert(&arguments, "payload", "s", util::dump(payload).c_str());
    // The data travels as arguments; no script text is built from it.
    webkit_web_view_call_async_javascript_function(shell.view, "window.__qmDispatch(event, payload);", -1,
                                                   g_variant_dict_end(&arguments), nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
}

void quit(Shell& shell, int code) {
    // The recorded code takes precedence over g_application_run's status in run_program.
    shell.exit_code = code;
    if (shell.application) g_application_quit(G_APPLICATION(shell.application));
}

update::Host update_host(Shell& shell) {
    return update::Host{shell.app(), shell.updates};
}

util::Result<void> setup(Shell& shell) {
    // 1. The activation policy: macOS keeps the app out of the Dock; GTK has no Dock icon.
    // 2. Notification clicks open the window at their route.
    start_notifications([&shell](const std::string& route) { show(shell, route); });
    // 3. Window "main", hidden.
    if (auto made = create_window(shell); !made) return made;
    // 4. The tray.
    auto built = tray::build([&shell](const std::string& id) { on_menu(shell, id); },
                             [&shell] { return update::menu_line(shell.updates); });
    if (!built) return built;
    // 5. The keeper.
    try {
        // The stop token is a default one that can never be stopped; the detached keeper ends with
        // the process.
        std::thread(keep_resident, std::stop_token(), shell.app()).detach();
    } catch (const std::system_error& error) {
        return util::fail(std::string("cannot start the keeper thread: ") + error.what());
    }
    // 6. The update checks.
    update::spawn_checks(update_host(shell));
    // 7. Shown at start when asked for.
    if (std::getenv("QUILLMERE_APP_OPEN")) show(shell, "/");
    return {};
}

int run_program(int argc, char** argv) {
    (void)link::executable();  // captured before anything can move the bundle
    auto* shell = new Shell;   // lives until the process ends
    // Without a display the program ends with 1 before any application exists.
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "the Quillmere app could not start: no display could be opened\n");
        return 1;
    }
    shell->application = gtk_application_new(config::identifier, G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(shell->application, "startup", G_CALLBACK(on_startup), shell);
    g_signal_connect(shell->application, "activate", G_CALLBACK(on_activate), shell);
    // GApplication sees only argv[0], never the program's own arguments.
    char* no_arguments[] = {argv[0], nullptr};
    const int status = g_application_run(G_APPLICATION(shell->application), 1, no_arguments);
    // A code set by quit wins; otherwise the run's status is the exit code.
    end_process(shell->exit_code.value_or(status));
}

}  // namespace quillmere_app
