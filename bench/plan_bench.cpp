// The dispatch plan on a full state: 5000 queued wakes over 200 sessions,
// one subscription with a session view each, half of the sessions due. It
// runs twice a second with the state mutex held.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <unordered_map>

#include "resident/state/state.h"
#include "resident/tokens/token_store.h"
#include "resident/wakes/plan.h"
#include "support/temp_home.h"

namespace {

constexpr std::int64_t kNow = 1'700'000'100'000;

util::Json subscription(int i, const std::string& folder) {
    return {{"space", "personal"},
            {"kind", "subscription"},
            {"session", fmt::format("0b8f5c1e-{:04}-4d3c-9a7e-5f1d2c3b4a59", i)},
            {"folder", folder},
            {"delivery", "auto"},
            {"resume",
             {{"agent", "claude-code"},
              {"configDir", "/Users/someone/.claude"},
              {"claude", "/usr/local/bin/claude"},
              {"path", "/usr/local/bin:/usr/bin:/bin"},
              {"mode", "default"},
              {"modeSource", "transcript"},
              {"transcript", fmt::format("/Users/someone/.claude/projects/-w/{:04}.jsonl", i)}}}};
}

util::Json item(int i) {
    const int session = i % 200;
    // Sessions below 100 have waited long enough; the others have just had a wake.
    const std::int64_t at = session < 100 ? kNow - 60'000 : kNow - 100;
    return {{"id", fmt::format("d{:06}", i)},
            {"space", "personal"},
            {"sub", fmt::format("s{:04}", session)},
            {"session", fmt::format("0b8f5c1e-{:04}-4d3c-9a7e-5f1d2c3b4a59", session)},
            {"at", at},
            {"d", {{"id", fmt::format("d{:06}", i)}, {"kind", "wake"}, {"subscription", fmt::format("s{:04}", session)}}},
            {"takenAt", nullptr}};
}

std::shared_ptr<resident::ResidentState> full_state(const testing_support::TempHome& home) {
    auto state = resident::load_state(std::make_shared<resident::FileStore>(home.file("tokens")));
    const std::string folder = home.str();
    state->with_state([&](resident::PersistedState& p) {
        for (int i = 0; i < 200; ++i) p.subs[fmt::format("s{:04}", i)] = subscription(i, folder);
        for (int i = 0; i < 5000; ++i) p.queue.push_back(item(i));
    });
    return state;
}

// The baseline: one pass over the same queue under the state mutex, reading
// one field of each item into a map of sessions, as any planner must.
void queue_pass(benchmark::State& bench) {
    testing_support::TempHome home;
    auto state = full_state(home);
    for (auto _ : bench) {
        auto sessions = state->with_state([](resident::PersistedState& p) {
            std::unordered_map<std::string, int> counts;
            for (const auto& item : p.queue) ++counts[util::json_str(item, "session")];
            return counts.size();
        });
        benchmark::DoNotOptimize(sessions);
    }
}
BENCHMARK(queue_pass)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void plan_wakes(benchmark::State& bench) {
    testing_support::TempHome home;
    auto state = full_state(home);
    std::size_t planned = 0;
    for (auto _ : bench) {
        auto plans = resident::plan_wakes_at(*state, kNow);
        planned = plans.size();
        benchmark::DoNotOptimize(plans);
    }
    bench.counters["plans"] = static_cast<double>(planned);
}
BENCHMARK(plan_wakes)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
