// A quick `claude` child through the runner (its group, two reader threads,
// the polls, the group check at its end, the reap) beside a bare spawn and
// wait of the same program: the agents listing and the courier's version
// check run before deliveries, so a quick child must cost about a spawn.

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>

#include "resume/claude_args.h"
#include "resume/claude_env.h"
#include "resume/runner.h"
#include "support/fake_claude.h"

extern char** environ;

namespace {

void BM_SpawnAndWaitBinTrue(benchmark::State& state) {
    char program[] = "/bin/true";
    char* argv[] = {program, nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) state.SkipWithError("no spawn");
        int status = 0;
        waitpid(pid, &status, 0);
    }
}

void run_once(benchmark::State& state, const resume::Command& command) {
    const auto output = resume::run_bounded(command, std::chrono::seconds(30));
    if (!output || output->exit_code != 0) state.SkipWithError("the child failed");
}

void BM_RunBoundedBinTrue(benchmark::State& state) {
    const resume::Command command{"/bin/true", {}, "/", resume::child_env()};
    for (auto _ : state) run_once(state, command);
}

void BM_RunBoundedFakeClaudeVersion(benchmark::State& state) {
    testing_support::FakeClaude fake;
    const auto program = testing_support::FakeClaude::program();
    const resume::Command command{program, resume::version_args(), "/",
                                  resume::claude_env(std::nullopt, std::nullopt, program)};
    for (auto _ : state) run_once(state, command);
}

void configure(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMicrosecond)->Iterations(1)->Repetitions(200)->ReportAggregatesOnly(true);
}

BENCHMARK(BM_SpawnAndWaitBinTrue)->Apply(configure);
BENCHMARK(BM_RunBoundedBinTrue)->Apply(configure);
BENCHMARK(BM_RunBoundedFakeClaudeVersion)->Apply(configure);

}  // namespace

BENCHMARK_MAIN();
