#pragma once
// Tools of the desktop tests: the GTK main loop turned until something
// happens, and script run in the window's page as the page itself would.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>
#include <optional>
#include <string>

#include "link/json.h"
#include "main/desktop/shell.h"

namespace desktop_testing {

using namespace std::chrono_literals;
using quillmere_app::Json;

// Turns the main loop until the condition holds; false when time ran out.
bool spin_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s);
// Turns the main loop for the duration.
void spin_for(std::chrono::milliseconds duration);

// The value of an async function body run in the page (its `return`, awaited),
// or the text of what it threw as {"error": text}; none when it did not end in time.
std::optional<Json> run_in_page(WebKitWebView* view, const std::string& body, std::chrono::milliseconds limit = 30s);

// Waits until the page's interface has mounted (the frame's sidebar is there).
bool wait_for_interface(WebKitWebView* view);

// Saves what the view shows as a PNG under build/screenshots/app/.
void save_screenshot(WebKitWebView* view, const std::string& name);

// The folder of the build's screenshots (build/screenshots/app).
std::filesystem::path screenshot_folder();

// The interface's fixture ui/test/fixtures/{name}.json.
Json fixture(const std::string& name);

}  // namespace desktop_testing

#include "support/fake_resident.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace desktop_testing {

// The stand-in resident answering as the interface's fixtures say: "watch"
// with a stream, "daemon", "history", "waits" and "triggers" from the
// fixture replies, "hold" never, anything else {"ok": true}.
std::unique_ptr<testing_support::FakeResident> fixture_resident(const std::filesystem::path& home);

// The requests of that op that reached the fake, their arguments as sent.
std::vector<Json> requests_of(const testing_support::FakeResident& fake, const std::string& op);

// A reply without the "v" and "id" that the fake adds.
Json without_envelope(Json reply);

// A window of the application's own making on a data folder of its own,
// with the fixture resident; no keeper or watcher runs.
struct AppWindow {
    AppWindow();
    ~AppWindow();
    testing_support::TempHome home;
    testing_support::ScopedEnv data{"QUILLMERE_HOME", home.str()};
    // A program that starts no resident: what nobody answers stays unanswered.
    std::filesystem::path program = home.file("quillmere");
    testing_support::ScopedEnv no_program{"QUILLMERE_BIN", program.string()};
    std::unique_ptr<testing_support::FakeResident> fake;
    quillmere_app::Shell* shell;  // kept to the end of the process: replies may come late
    // The page's own listener of an event: its payloads collect in window.__seen[event].
    void listen(const std::string& event);
    // What the page's listener collected.
    Json seen(const std::string& event);
    std::optional<Json> page(const std::string& body) { return run_in_page(shell->view, body); }
};

}  // namespace desktop_testing
