// A client's first reply when no resident runs: connect_or_start finds
// nobody, starts the real program as the resident and says hello to it.

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>

#include "local/client.h"
#include "support/resident_process.h"
#include "support/run_async.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

using namespace testing_support;

namespace {

boost::asio::awaitable<bool> first_reply() {
    local::StartWith start{QUILLMERE_BIN};
    auto conn = co_await local::connect_or_start(std::move(start));
    if (!conn) co_return false;
    auto reply = co_await local::call(*conn, "status", nullptr);
    co_return reply.has_value();
}

void BM_FirstReplyStartingTheResident(benchmark::State& state) {
    ScopedEnv store("QUILLMERE_TOKEN_STORE", "file");
    for (auto _ : state) {
        state.PauseTiming();
        auto home = std::make_unique<TempHome>();
        state.ResumeTiming();
        if (!run_async(first_reply())) state.SkipWithError("no reply");
        state.PauseTiming();
        stop_resident(home->path());
        home.reset();
        state.ResumeTiming();
    }
}

BENCHMARK(BM_FirstReplyStartingTheResident)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
