// The application on the road of a wake, run by hand under
// quillmere-app/tests/with-desktop.sh (QUILLMERE_APP_PROGRAM and
// QUILLMERE_APP_STUBS set as for the desktop tests):
// - the time from the service pushing a delivery to the notification
//   reaching the desktop's notification server, for a wait the real
//   resident hands it to (gather and quiet times 0); compare stream_bench's
//   frame-to-listener time of the resident alone;
// - the memory of the application and its WebKit processes before and
//   after 1,000 status events with the window shown.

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
    if (!Client::connect(socket_in(home.path()), 20s) ||
        !util::json_true(adopt_space(home.path(), "personal", "", rest.issue_token("personal"), service.url()), "ok") ||
        !stream.wait_for_accepted(1, 10s)) {
        state.SkipWithError("the resident did not sign in");
        return;
    }
    std::vector<double> samples;
    std::string sub;
    for (auto _ : state) {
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
        if (!shown) state.SkipWithError("no notification");
        state.SetIterationTime(took.count());
        samples.push_back(took.count() * 1000);
        wait.get();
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
    const long before = tree_rss_kb(app.pid);
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) {
            status["lastWakeAt"] = 1718431500000 + i;
            fake->push(status.dump());
            std::this_thread::sleep_for(2ms);
        }
    }
    std::this_thread::sleep_for(3s);  // the page has redrawn the last one
    state.counters["rss_before_kB"] = static_cast<double>(before);
    state.counters["rss_after_kB"] = static_cast<double>(tree_rss_kb(app.pid));
    fake->stop();
}
BENCHMARK(memory_over_status_events)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
