/*
 * Helpers that drive the GTK main loop from test code: spin_until iterates the default main
 * context until a predicate holds or time runs out. Each asynchronous step here starts a WebKit
 * call and then spins until its callback has set a flag: running script in the page, taking
 * snapshots, waiting for the interface to mount. Fixtures come from the source tree's
 * ui/test/fixtures, and fixture_resident turns them into a fake resident's replies. AppWindow
 * combines these into a private home, fake resident and real Shell window.
 */
#include "desktop_support.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <iterator>

namespace desktop_testing {

// Each pass runs one non-blocking main-loop iteration and sleeps 2 ms when nothing was pending, so
// the loop does not busy-wait. The condition is checked before the deadline, so one that already
// holds returns true even with a zero limit.
bool spin_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    }
    return true;
}

void spin_for(std::chrono::milliseconds duration) {
    spin_until([] { return false; }, duration);
}

std::optional<Json> run_in_page(WebKitWebView* view, const std::string& body, std::chrono::milliseconds limit) {
    struct Outcome {
        bool done = false;
        std::optional<Json> value;
    };
    // Heap-allocated so that it outlives a timed-out wait, when the callback may still write to
    // it.
    auto* outcome = new Outcome;
    // The body runs inside an awaited async arrow function, and its result comes back as a JSON
    // string of {value} or {error}; undefined becomes null so a body without return still yields a
    // value. Example: body "return 2;" gives {"value":2}, parsed back into 2.
    const std::string wrapped = "try { const value = await (async () => {" + body +
                                "})(); return JSON.stringify({ value: value === undefined ? null : value }); }"
                                " catch (error) { return JSON.stringify({ error: String(error && error.message || error) }); }";
    webkit_web_view_call_async_javascript_function(
        view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* done = static_cast<Outcome*>(data);
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            if (value) {
                if (jsc_value_is_string(value)) {
                    char* text = jsc_value_to_string(value);
                    if (auto parsed = quillmere_app::parse_json(text)) {
                        // An error keeps only its text as {"error": text}; otherwise the inner
                        // value is returned bare. A string that fails to parse leaves value empty,
                        // so the caller sees none though done is set.
                        done->value = parsed->contains("error") ? Json{{"error", (*parsed)["error"]}} : (*parsed)["value"];
                    }
                    g_free(text);
                }
                g_object_unref(value);
            }
            done->done = true;
        },
        outcome);
    const bool ended = spin_until([&] { return outcome->done; }, limit);
    if (!ended) return std::nullopt;  // the callback still owns the outcome
    auto value = outcome->value;
    delete outcome;
    return value;
}

bool wait_for_interface(WebKitWebView* view) {
    return spin_until(
        [&] {
            // Each probe may itself wait up to 2 s, and probes repeat for up to 20 s; a page still
            // loading yields false or none and is tried again.
            auto mounted = run_in_page(view, "return document.querySelector('#root')?.children.length > 0;", 2s);
            return mounted && *mounted == Json(true);
        },
        20s);
}

std::filesystem::path screenshot_folder() {
    const char* build = std::getenv("QUILLMERE_BUILD_DIR");
    auto folder = std::filesystem::path(build ? build : "build") / "screenshots" / "app";
    std::filesystem::create_directories(folder);
    return folder;
}

void save_screenshot(WebKitWebView* view, const std::string& name) {
    cairo_surface_t* surface = nullptr;
    bool done = false;
    struct Shot {
        cairo_surface_t** surface;
        bool* done;
    } shot{&surface, &done};
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* into = static_cast<Shot*>(data);
            *into->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            *into->done = true;
        },
        &shot);
    spin_until([&] { return done; });
    if (!surface) return;
    cairo_surface_write_to_png(surface, (screenshot_folder() / (name + ".png")).c_str());
    cairo_surface_destroy(surface);
}

Json fixture(const std::string& name) {
    const char* source = std::getenv("QUILLMERE_SOURCE_DIR");
    const auto path = std::filesystem::path(source ? source : ".") / "ui/test/fixtures" / (name + ".json");
    std::ifstream in(path);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A missing or unparsable fixture gives an empty Json here, so the test fails later on the
    // data rather than in this call.
    return quillmere_app::parse_json(text).value_or(Json());
}

}  // namespace desktop_testing

#include "support/app_support.h"
#include "support/resident_process.h"

namespace desktop_testing {

using testing_support::FakeLocalRequest;
using testing_support::FakeReply;

std::unique_ptr<testing_support::FakeResident> fixture_resident(const std::filesystem::path& home) {
    const std::map<std::string, std::string> replies = {
        {"daemon", "replies/daemon-status"}, {"history", "replies/history-mine"},
        {"waits", "replies/waits-mine"},     {"triggers", "replies/triggers-mine"},
    };
    std::map<std::string, util::Json> answers;
    // Each canned reply is converted once, up front, from the interface's fixture form to the
    // resident's form; the lambda captures the map by value, so it stays valid for as long as the
    // fake uses it.
    for (const auto& [op, name] : replies) answers[op] = app_testing::to_resident(fixture(name));
    return std::make_unique<testing_support::FakeResident>(
        testing_support::socket_in(home), [answers](const FakeLocalRequest& request) {
            const std::string op = util::json_str(request.request, "op");
            if (op == "watch") return FakeReply::stream();
            if (op == "hold") return FakeReply::silent();
            if (auto found = answers.find(op); found != answers.end()) return FakeReply::with(found->second);
            return FakeReply::with({{"ok", true}});
        });
}

std::vector<Json> requests_of(const testing_support::FakeResident& fake, const std::string& op) {
    std::vector<Json> out;
    for (const auto& request : fake.requests()) {
        if (util::json_str(request.request, "op") != op) continue;
        Json sent = app_testing::to_app(request.request);
        // Strips the envelope so tests compare only the arguments, e.g. {"mine":true,"n":3} for a
        // history request.
        for (const char* envelope : {"v", "id", "op"}) sent.erase(envelope);
        out.push_back(sent);
    }
    return out;
}

// Members are built in declaration order, so home, QUILLMERE_HOME and QUILLMERE_BIN are already in
// place when the fake resident and the shell are created.
AppWindow::AppWindow() : fake(fixture_resident(home.path())), shell(new quillmere_app::Shell) {
    app_testing::write_script(program, "echo '{\"ok\":true}'\n");
    if (!quillmere_app::create_window(*shell)) return;
    wait_for_interface(shell->view);
}

AppWindow::~AppWindow() {
    if (fake) fake->stop();
    if (shell->window) gtk_widget_hide(shell->window);
}

void AppWindow::listen(const std::string& event) {
    // Event names go through Json::dump so they land in the script as quoted, escaped string
    // literals; listening again resets that event's list to empty.
    page("window.__seen = window.__seen || {}; window.__seen[" + Json(event).dump() + "] = []; await window.__qmBridge.listen(" +
         Json(event).dump() + ", (p) => window.__seen[" + Json(event).dump() + "].push(p));");
}

Json without_envelope(Json reply) {
    reply.erase("v");
    reply.erase("id");
    return reply;
}

Json AppWindow::seen(const std::string& event) {
    // Gives [] when nothing was collected, and an empty Json when the script did not finish in
    // time.
    return page("return (window.__seen || {})[" + Json(event).dump() + "] || [];").value_or(Json());
}

}  // namespace desktop_testing
