/*
 * Keeps the app connected to the resident process. `keep_resident` checks that a resident runs,
 * asks for a daemon status and starts the watcher thread, then repeats the status request every
 * `timing.refresh` until stopped. The watcher opens a connection, sends `watch` and hands each
 * line to `handle_line`. Status lines are stored in Shared and redraw the tray, notices become
 * notifications, and each of these lines reaches the page. When the stream fails, the watcher
 * reports the app as down and retries after `timing.retry`.
 */
#include "main/keeper.h"

#include "link/link.h"
#include "main/threads.h"

namespace quillmere_app {

namespace {

// The one line the keeper writes about a start check that failed or replaced a resident.
void report_start_check() {
    auto printed = link::ensure();
    if (!printed) {
        diagnose("could not start the resident process: " + printed.error());
    } else if (auto line = replaced_line(*printed)) {
        diagnose(*line);
    }
}

// A member written as JSON text, a missing one as null.
std::string json_text_of(const Json& object, std::string_view key) {
    const Json* value = util::field(object, key);
    return value ? util::dump(*value) : "null";
}

void handle_line(App& app, const Json& line, std::uint64_t watch_id) {
    // The acknowledgement of the watch request is skipped and never reaches the page.
    if (link::is_reply_to(line, watch_id)) return;  // the acknowledgement
    const std::string event = util::json_str(line, "event");
    if (event == "status") {
        app.shared.set_last_status(line);
        app.sink.redraw_tray(line);
    } else if (event == "notice") {
        if (auto notification = notification_of(line)) app.sink.notify(*notification);
    }
    // Every line other than that reply, status and notice included, is forwarded to the page.
    app.sink.emit_event(line);
}

// One stream from the connection to its end; the text of the failure that ended it.
std::string follow_stream(App& app) {
    auto conn = link::Conn::open(std::nullopt);
    if (!conn) return conn.error();
    const auto id = conn->send("watch", Json::object());
    if (!id) return id.error();
    // Only a receive error ends the loop, and its text becomes the reason reported as down.
    for (;;) {
        auto line = conn->recv();
        if (!line) return line.error();
        handle_line(app, *line, *id);
    }
}

void report_down(App& app, const std::string& error) {
    diagnose("the resident's stream ended (" + error + "); again in 2 s");
    // Clearing the stored status makes the tray and the page show the resident as gone.
    app.shared.set_last_status(std::nullopt);
    app.sink.redraw_tray(std::nullopt);
    app.sink.emit_event(Json{{"event", "down"}, {"message", error}});
}

}  // namespace

std::optional<std::string> replaced_line(const Json& printed) {
    const auto replaced = util::as_u64(util::field(printed, "replaced"));
    // A missing or zero "replaced" gives no line; {"replaced":1,"was":"1.2","version":"1.3"} gives
    // `replaced the resident ("1.2") with this app's "1.3"`.
    if (!replaced || *replaced == 0) return std::nullopt;
    return "replaced the resident (" + json_text_of(printed, "was") + ") with this app's " +
           json_text_of(printed, "version");
}

void keep_resident(std::stop_token stop, App app) {
    guarded([&] {
        report_start_check();
        refresh_daemon();
        // The jthread is joined, after a stop request, when the loop below ends and it goes out of
        // scope.
        std::jthread watcher = watch(app);
        while (pause_for(app.timing.refresh, stop)) refresh_daemon();
    });
}

std::jthread watch(App app) {
    return std::jthread(watch_loop, app);
}

void watch_loop(std::stop_token stop, App app) {
    guarded([&] {
        // The first stream starts at once; a pause comes only before each retry, and a stopped
        // pause ends the loop.
        do {
            report_down(app, follow_stream(app));
        } while (pause_for(app.timing.retry, stop));
    });
}

void refresh_daemon() { (void)link::call("daemon", Json{{"action", "status"}}); }

void refresh_tray(App app) { app.sink.redraw_tray(app.shared.last_status()); }

}  // namespace quillmere_app
