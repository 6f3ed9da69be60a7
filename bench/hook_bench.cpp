// `quillmere hook stop` end to end (process start, standard input, the state
// file read, and with a queued item the exchange with the resident), and
// `quillmere --version`, beside /bin/true run the same way as the floor of a
// process start.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "figures.h"
#include "support/resident_process.h"
#include "support/run_program.h"
#include "support/temp_home.h"

using namespace testing_support;

namespace {

const std::string hook_input = R"({"session_id":"S","hook_event_name":"Stop","permission_mode":"default"})";

std::string queue_item(const std::string& id, const std::string& session, bool taken) {
    return R"({"id":")" + id + R"(","space":"personal","sub":"w-)" + id + R"(","session":")" + session +
           R"(","at":1,"d":{"id":")" + id + R"(","kind":"wake","lines":"CI failed"},"takenAt":)" +
           (taken ? "2" : "null") + "}";
}

// A state file with one item of session S, taken or not, and one untaken item
// of another session.
std::string state_with_item(bool taken) {
    return R"({"version":1,"grants":{},"subs":{},"queue":[)" + queue_item("d1", "S", taken) + "," +
           queue_item("d2", "another", false) +
           R"(],"seen":["d1","d2"],"paused":null,"wakelog":[],"attention":[],"courierOff":null,"signedOut":[],)" +
           R"("store":"file"})";
}

ProgramRun run_of(const std::string& program, std::vector<std::string> args) {
    ProgramRun run;
    run.program = program;
    run.args = std::move(args);
    run.input = hook_input;
    return run;
}

// A resident that has served a hook (and saved its take) before, as one that
// has run a while: the hook of another session takes that session's item.
bool warm_up(const TempHome& home) {
    if (!Client::connect(socket_in(home.path()))) return false;
    ProgramRun run = run_of(bench::program_under_test(), {"hook", "stop"});
    run.input = R"({"session_id":"another","hook_event_name":"Stop","permission_mode":"default"})";
    return run_program(run).out.find("CI failed") != std::string::npos;
}

void run_once(benchmark::State& state, const std::string& figure, const ProgramRun& run) {
    ProgramResult result;
    bench::timed(figure, [&] { result = run_program(run); });
    if (result.code != 0) state.SkipWithError("the program failed");
}

void BM_BinTrue(benchmark::State& state) {
    const ProgramRun run = run_of("/bin/true", {});
    for (auto _ : state) run_once(state, "/bin/true", run);
}

void BM_Version(benchmark::State& state) {
    const ProgramRun run = run_of(bench::program_under_test(), {"--version"});
    for (auto _ : state) run_once(state, "--version", run);
}

void BM_HookNothingQueuedNoResident(benchmark::State& state) {
    TempHome home;
    write_file(home.file("state.json"), state_with_item(true));
    const ProgramRun run = run_of(bench::program_under_test(), {"hook", "stop"});
    for (auto _ : state) run_once(state, "hook stop, nothing queued", run);
    if (std::filesystem::exists(home.file("resident.lock"))) state.SkipWithError("a resident was started");
}

// The exchange without the take's save: the session's item was taken before.
void BM_HookNothingQueuedRunningResident(benchmark::State& state) {
    TempHome home;
    write_file(home.file("state.json"), state_with_item(true));
    ResidentOptions options;
    options.program = bench::program_under_test();
    Program resident(home.path(), resident_options(options));
    if (!warm_up(home)) state.SkipWithError("the resident did not hand over");
    const ProgramRun run = run_of(bench::program_under_test(), {"hook", "stop"});
    for (auto _ : state) run_once(state, "hook stop, nothing queued, running resident", run);
}

void BM_HookQueuedItemRunningResident(benchmark::State& state) {
    TempHome home;
    const ProgramRun run = run_of(bench::program_under_test(), {"hook", "stop"});
    ResidentOptions options;
    options.program = bench::program_under_test();
    for (auto _ : state) {
        // Every run finds one untaken item and a resident that holds it.
        state.PauseTiming();
        write_file(home.file("state.json"), state_with_item(false));
        auto resident = std::make_unique<Program>(home.path(), resident_options(options));
        if (!warm_up(home)) state.SkipWithError("the resident did not hand over");
        state.ResumeTiming();
        run_once(state, "hook stop, one queued item", run);
        state.PauseTiming();
        resident.reset();
        state.ResumeTiming();
    }
}

void configure(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(30)->ReportAggregatesOnly(true);
}

BENCHMARK(BM_BinTrue)->Apply(configure);
BENCHMARK(BM_Version)->Apply(configure);
BENCHMARK(BM_HookNothingQueuedNoResident)->Apply(configure);
BENCHMARK(BM_HookNothingQueuedRunningResident)->Apply(configure);
BENCHMARK(BM_HookQueuedItemRunningResident)->Apply(configure);

}  // namespace

int main(int argc, char** argv) {
    return bench::run_and_summarise(argc, argv, [] {
        bench::compare("--version", "/bin/true", "");
        bench::compare("hook stop, nothing queued", "/bin/true", "at most x1.5");
        bench::compare("hook stop, nothing queued, running resident", "/bin/true", "");
        bench::compare("hook stop, one queued item", "/bin/true", "at most x2.5");
    });
}
