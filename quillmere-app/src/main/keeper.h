#pragma once
// The keeper thread keeps the resident running; the watcher thread follows
// its "watch" stream and hands every event to the window, the tray and the
// notifications.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "link/json.h"
#include "main/shared.h"
#include "main/sink.h"

namespace quillmere_app {

struct Timing {
    std::chrono::milliseconds retry{std::chrono::seconds(2)};     // the watcher's pause after a stream ends
    std::chrono::milliseconds refresh{std::chrono::seconds(60)};  // between the keeper's login-service requests
};

// What the application's threads reach: the desktop and the shared state.
struct App {
    Sink& sink;
    Shared& shared;
    Timing timing;
};

// The diagnostic for what `ensure-resident --exact` printed when it replaced
// a resident; none when it replaced none.
std::optional<std::string> replaced_line(const Json& printed);

// The keeper thread's body: the start check, the first login-service
// request, the watcher, then a request every `timing.refresh` until stopped.
void keep_resident(std::stop_token stop, App app);

// Starts the watcher thread; stopping (or dropping) the thread ends it at its
// next pause.
std::jthread watch(App app);

// The watcher thread's body: one stream after the other until stopped.
void watch_loop(std::stop_token stop, App app);

// Asks the resident for its login service's state and drops the answer: the
// request starts the resident again when it is gone.
void refresh_daemon();

// Redraws the tray from the stored status.
void refresh_tray(App app);

}  // namespace quillmere_app
