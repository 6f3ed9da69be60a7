// The application on the road of a wake, run on a desktop of its own:
//
//   quillmere-app/tests/with-desktop.sh build/bench/app_desktop_road_bench
//
// with QUILLMERE_APP_PROGRAM and QUILLMERE_APP_STUBS set as for the desktop
// tests.
// - the time from the service pushing a delivery to the notification
//   reaching the desktop's notification server, for a wait the real
//   resident hands it to (gather and quiet times 0); compare stream_bench's
//   frame-to-listener time of the resident alone;
// - the memory of the application and its WebKit processes before and
//   after each of three rounds of 1,000 status events with the window shown:
//   growth that goes on round after round is a leak, a first step warm-up.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <future>
#include <thread>

#include "process_support.h"
#include "support/fake_rest.h"
#include "support/fake_service.h"
#include "support/fake_stream.h"
#include "support/resident_process.h"
#include "support/run_program.h"
#include "support/signed_in.h"
#include "support/temp_home.h"

namespace {

using namespace desktop_testing;
using namespace testing_support;
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Resident set size in kB of the process and its children (the WebKit processes).
long tree_rss_kb(pid_t root) {
    long total = 0;
    for (const std::string& line : {output_of("ps -o rss= --pid " + std::to_string(root)),
                                    output_of("ps -o rss= --ppid " + std::to_string(root))}) {
        std::istringstream in(line);
        for (long kb = 0; in >> kb;) total += kb;
    }
    return total;
}

void push_to_notification(benchmark::State& state) {
    TempHome home;
    FakeService service;
    FakeRest rest{service};
    FakeStream stream{service};
    BusStub notifications("notification_server.py", home.file("notified"));
    const Env env = {{"QUILLMERE_BIN", QUILLMERE_BIN},      {"QUILLMERE_SERVICE", service.url()},
                     {"QUILLMERE_SITE", service.url()},     {"QUILLMERE_TOKEN_STORE", "file"},
                     {"QUILLMERE_GATHER_MS", "0"},          {"QUILLMERE_QUIET_MS", "0"}};
    AppProcess app(home.path(), env);
    // The space's socket opens with the first wait it holds.
    if (!Client::connect(socket_in(home.path()), 20s) ||
        !util::json_true(adopt_space(home.path(), "personal", "", rest.issue_token("personal"), service.url()), "ok")) {
        state.SkipWithError("the resident did not sign in");
        return;
    }
    // One wake of an agent's wait: how long its notification took after the
    // push, or none when it never came.
    std::string sub;
    auto wake = [&]() -> std::optional<std::chrono::duration<double>> {
        ProgramRun run;
        run.args = {"wait", "type=workflow_run", "--for", "1"};
        run.env = env;
        run.env.emplace_back("CLAUDE_CODE_SESSION_ID", "5b0c1d2e-3f40-4152-8364-758697a8b9ca");
        run.env.emplace_back("CLAUDECODE", "1");
        auto wait = std::async(std::launch::async, [run] { return run_program(run); });
        sub = stream.wait_for_new_hold(sub);
        const std::size_t before = json_lines(home.file("notified")).size();
        const auto pushed = std::chrono::steady_clock::now();
        stream.push(util::Json{{"type", "delivery"},
                               {"id", "d-" + sub},
                               {"subscription", sub},
                               {"kind", "wake"},
                               {"reason", "event"},
                               {"fields", {{"sub", {{"id", sub}}}, {"events", util::Json::array()}}}});
        const bool shown = wait_until([&] { return json_lines(home.file("notified")).size() > before; }, 10s);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - pushed;
        wait.get();
        return shown ? std::optional(took) : std::nullopt;
    };
    // The application's watcher follows the new resident a moment after it
    // starts; notices before that reach no one.
    if (!wait_until([&] { return wake().has_value(); }, 20s)) {
        state.SkipWithError("no notification");
        return;
    }
    std::vector<double> samples;
    for (auto _ : state) {
        const auto took = wake();
        if (!took) {
            state.SkipWithError("no notification");
            break;
        }
        state.SetIterationTime(took->count());
        samples.push_back(took->count() * 1000);
    }
    std::sort(samples.begin(), samples.end());
    if (!samples.empty()) state.counters["median_ms"] = samples[samples.size() / 2];
    stop_resident(home.path());
}
BENCHMARK(push_to_notification)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

void memory_over_status_events(benchmark::State& state) {
    TempHome home;
    std::unique_ptr<FakeResident> fake = fixture_resident(home.path());
    AppProcess app(home.path(), {{"QUILLMERE_APP_OPEN", ""}});
    if (!wait_until([&] { return fake->streams() == 1; }, 20s)) {
        state.SkipWithError("no stream");
        return;
    }
    Json status = fixture("status/connected");
    status["event"] = "status";
    std::this_thread::sleep_for(3s);  // the window's page has loaded
    state.counters["rss_before_kB"] = static_cast<double>(tree_rss_kb(app.pid));
    int sent = 0;
    for (auto _ : state) {
        for (int round = 1; round <= 3; ++round) {
            for (int i = 0; i < 1000; ++i, ++sent) {
                status["lastWakeAt"] = 1718431500000 + sent;
                fake->push(status.dump());
                std::this_thread::sleep_for(2ms);
            }
            std::this_thread::sleep_for(3s);  // the page has redrawn the last one
            state.counters["rss_after_" + std::to_string(round) + "k_kB"] = static_cast<double>(tree_rss_kb(app.pid));
        }
    }
    fake->stop();
}
BENCHMARK(memory_over_status_events)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
