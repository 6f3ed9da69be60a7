#pragma once
// The desktop program on GTK: the application object, window "main" with
// the web interface, and what the application's threads hand to it.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "link/json.h"
#include "main/keeper.h"
#include "main/shared.h"
#include "main/sink.h"
#include "update/host.h"
#include "update/state.h"
#include "util/result.h"

namespace quillmere_app {

struct Shell;

// The sink of the application's threads on GTK: everything goes to the main thread.
class ShellSink : public Sink {
public:
    explicit ShellSink(Shell& shell) : shell_(shell) {}
    void emit_event(const Json& event) override;
    void redraw_tray(std::optional<Json> status) override;
    void notify(const AppNotification& notification) override;
    void run_on_main(std::function<void()> task) override;

private:
    Shell& shell_;
};

// One per process, never destroyed: the application's threads hold it to the end.
struct Shell {
    GtkApplication* application = nullptr;
    GtkWidget* window = nullptr;  // window "main": none until `create_window`
    WebKitWebView* view = nullptr;
    bool shown = false;  // the window has been shown once
    Shared shared;
    update::Updates updates;
    ShellSink sink{*this};
    Timing timing;
    std::optional<int> exit_code;  // set by `quit`
    bool activated = false;        // the first activation (the start itself) has come

    App app() { return App{sink, shared, timing}; }
};

// Hands the task to the main thread; runs it at once when already there.
void run_on_main(std::function<void()> task);

// Window "main", hidden, holding the web view with the embedded page.
util::Result<void> create_window(Shell& shell);

// Shows, unminimises and focuses window "main" and sends the page the
// route; from any thread. Nothing happens before the window exists.
void show(Shell& shell, std::string route);

// Sends an event to the page (main thread): its listeners get the payload.
void emit(Shell& shell, const char* event, const Json& payload);

// Ends the application with the code.
void quit(Shell& shell, int code);

// What the update checks and the installation reach of the application.
update::Host update_host(Shell& shell);

// The start-up steps, once the application's main loop runs.
util::Result<void> setup(Shell& shell);

// The program: builds the GTK application and runs it to its exit code.
int run_program(int argc, char** argv);

}  // namespace quillmere_app
