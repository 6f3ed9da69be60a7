// Saving a full state: 5000 seen ids, 500 wake log entries, 50 attention
// entries and 200 subscriptions, pruned, snapshotted and written atomically.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "resident/state/state.h"
#include "resident/tokens/token_store.h"
#include "support/temp_home.h"

namespace {

util::Json subscription(int i) {
    return {{"id", fmt::format("s{:04}", i)},
            {"space", "personal"},
            {"why", "wait for the build of main"},
            {"filter", {{"type", "workflow_run"}, {"branch", "main"}}},
            {"session", fmt::format("0b8f5c1e-{:04}-4d3c-9a7e-5f1d2c3b4a59", i)},
            {"folder", "/Users/someone/work/project"},
            {"createdAt", 1'700'000'000'000 + i},
            {"ended", nullptr},
            {"resume", {{"configDir", "/Users/someone/.claude"}, {"hookMode", "default"}}}};
}

util::Json wake(int i) {
    return {{"id", fmt::format("d{:06}", i)},
            {"at", 1'700'000'000'000 + i},
            {"space", "personal"},
            {"sub", fmt::format("s{:04}", i % 200)},
            {"session", "0b8f5c1e-0001-4d3c-9a7e-5f1d2c3b4a59"},
            {"kind", "wake"},
            {"reason", "completed"},
            {"summary", "CI failed on main: 3 tests"},
            {"outcome", "handed"},
            {"by", "stop hook"},
            {"updatedAt", 1'700'000'000'500 + i}};
}

void save_state(benchmark::State& bench) {
    testing_support::TempHome home;
    auto state = resident::load_state(std::make_shared<resident::FileStore>(home.file("tokens")));
    state->with_state([](resident::PersistedState& p) {
        p.grants["personal"] = {{"slug", "me"}, {"name", "Personal"}, {"store", "file"}};
        for (int i = 0; i < 200; ++i) p.subs[fmt::format("s{:04}", i)] = subscription(i);
        for (int i = 0; i < 5000; ++i) p.seen.push_back(fmt::format("d{:06}", i));
        for (int i = 0; i < 500; ++i) p.wakelog.push_back(wake(i));
        for (int i = 0; i < 50; ++i) {
            p.attention.push_back({{"id", fmt::format("a{}", i)}, {"what", "held"}, {"space", "personal"}});
        }
    });
    for (auto _ : bench) resident::save_state(*state);
}
BENCHMARK(save_state)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
