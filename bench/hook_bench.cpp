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

ProgramResult run_once(benchmark::State& state, const std::string& figure, const ProgramRun& run) {
    ProgramResult result = bench::timed_run(figure, run);
    if (result.code != 0) state.SkipWithError("the program failed");
    return result;
}

// A resident holding one untaken item of session S, warmed by the hook of
// another session.
struct ResidentWithItem {
    TempHome home;
    std::unique_ptr<Program> resident;
    bool warm = false;

    ResidentWithItem() {
        write_file(home.file("state.json"), state_with_item(false));
        ResidentOptions options;
        options.program = bench::program_under_test();
        resident = std::make_unique<Program>(home.path(), resident_options(options));
        warm = warm_up(home);
    }
};

// One round times every program once, one after the other, so that each
// figure and its /bin/true baseline meet the same conditions: on this kind of
// machine the cost of a process start drifts by a third within a minute.
void BM_Round(benchmark::State& state) {
    static const TempHome idle_home;
    static const bool idle_written = (write_file(idle_home.file("state.json"), state_with_item(true)), true);
    (void)idle_written;
    const std::string program = bench::program_under_test();
    for (auto _ : state) {
        run_once(state, "/bin/true", run_of("/bin/true", {}));
        run_once(state, "--version", run_of(program, {"--version"}));
        {
            ProgramRun run = run_of(program, {"hook", "stop"});
            run.env.emplace_back("QUILLMERE_HOME", idle_home.str());
            run_once(state, "hook stop, nothing queued", run);
            if (std::filesystem::exists(idle_home.file("resident.lock"))) state.SkipWithError("a resident was started");
        }
        ResidentWithItem held;
        if (!held.warm) state.SkipWithError("the resident did not hand over");
        ProgramRun run = run_of(program, {"hook", "stop"});
        run.env.emplace_back("QUILLMERE_HOME", held.home.str());
        if (run_once(state, "hook stop, one queued item", run).out.find("CI failed") == std::string::npos)
            state.SkipWithError("the hook did not hand the item over");
        // The same session again: the exchange without the take's save.
        run_once(state, "hook stop, nothing queued, running resident", run);
    }
}

BENCHMARK(BM_Round)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(60)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    return bench::run_and_summarise(argc, argv, [] {
        bench::compare("--version", "/bin/true", "");
        bench::compare("hook stop, nothing queued", "/bin/true", "at most x1.5");
        bench::compare("hook stop, nothing queued, running resident", "/bin/true", "");
        bench::compare("hook stop, one queued item", "/bin/true", "at most x2.5");
    });
}
