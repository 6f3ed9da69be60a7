// How many events a second the watcher passes from a resident's stream into
// a sink: a burst of status events must not queue up behind it.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "main/keeper.h"
#include "support/fake_resident.h"
#include "support/recording_sink.h"
#include "support/resident_process.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace {

using quillmere_app::Json;
using namespace testing_support;

// A status of a person with two teams and a dozen waits.
std::string status_line() {
    // The status is built once; its twelve waits, two spaces and counts stay the same for every
    // push.
    Json subscriptions = Json::array();
    // Ids are padded to four digits, so i = 7 gives "s0007" and the twelve run from s0000 to
    // s0011.
    for (int i = 0; i < 12; ++i)
        subscriptions.push_back({{"id", fmt::format("s{:04}", i)}, {"space", "t1"}, {"kind", "wait"},
                                 {"why", "wait for the build of main"}, {"session", "0b6c4c1e-9d2a-4c8e"},
                                 {"folder", "/Users/me/proj"}, {"agent", {{"name", nullptr}, {"kind", "claude-code"}}},
                                 {"paused", nullptr}, {"ended", nullptr}, {"queued", 0}});
    // "waits.mine" is 12, matching the twelve subscriptions above.
    const Json status = {
        {"event", "status"}, {"ok", true}, {"version", "0.6.9"}, {"protocol", 2}, {"pid", 4242},
        {"mark", "connected"}, {"paused", nullptr}, {"lastWakeAt", 1718431500000}, {"login", nullptr},
        {"spaces", {{{"space", "personal"}, {"state", "connected"}, {"held", 4}},
                    {{"space", "t1"}, {"name", "Acme"}, {"state", "connected"}, {"held", 8}}}},
        {"subscriptions", subscriptions}, {"attention", Json::array()}, {"newSpaces", Json::array()},
        {"waits", {{"mine", 12}, {"known", true}, {"pausedElsewhere", Json::array()}}}};
    // Serialised here, so the text is made once, outside the timed loop, and each push sends the
    // same bytes.
    return status.dump();
}

void watcher_events(benchmark::State& state) {
    TempHome home;
    // Points the program path at a file that does not exist, so the watcher has no real program to
    // run.
    ScopedEnv no_program("QUILLMERE_BIN", "/nonexistent/quillmere");
    // Every request to the fake is answered by opening a stream, so the watcher's watch is held
    // open.
    FakeResident fake(socket_in(home.path()), [](const FakeLocalRequest&) { return FakeReply::stream(); });
    app_testing::RecordingSink sink;
    quillmere_app::Shared shared;
    std::jthread watcher = quillmere_app::watch({sink, shared, {}});
    if (!wait_until([&] { return fake.streams() == 1; })) {
        state.SkipWithError("no stream");
        return;
    }
    const std::string line = status_line();
    const std::size_t burst = 1000;
    // A running total across iterations: the sink's count is never reset, so the second burst
    // waits for 4000, not 2000.
    std::size_t handed = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < burst; ++i) fake.push(line);
        handed += 2 * burst;  // a tray redraw and an event for each status
        // A timeout marks the run as failed rather than stopping it, so a slow watcher shows as
        // lost events.
        if (!sink.wait_for(handed, std::chrono::seconds(60))) state.SkipWithError("events were lost");
    }
    // The rate counts status lines pushed, 1000 per iteration, not the two sink entries each one
    // produces.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * burst));
    // Stops the fake explicitly; at scope end the watcher's jthread is destroyed before the fake.
    fake.stop();
}

// Real time is measured, since the work runs on the watcher's thread and not the benchmark's.
BENCHMARK(watcher_events)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
