#pragma once
// What the application's threads hand to the desktop: the window, the tray,
// notifications and the main thread. The desktop shell implements it; tests
// record what reaches it.

#include <functional>
#include <optional>

#include "link/json.h"
#include "main/notifications.h"

namespace quillmere_app {

class Sink {
public:
    virtual ~Sink() = default;
    // Emits the event line to the window as "quillmere://event".
    virtual void emit_event(const Json& event) = 0;
    // Redraws the tray on the main thread from the status, or as not running.
    virtual void redraw_tray(std::optional<Json> status) = 0;
    // Shows a desktop notification whose click opens its route.
    virtual void notify(const AppNotification& notification) = 0;
    // Runs the task on the main thread.
    virtual void run_on_main(std::function<void()> task) = 0;
};

}  // namespace quillmere_app
