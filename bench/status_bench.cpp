// The status report of a resident that holds 200 subscriptions: the op over
// the socket on an open connection, and the report built in process; and the
// `quillmere status` command against a running resident, beside /bin/true run
// the same way as the floor of a process start.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "resident/local/status.h"
#include "resident/state/state.h"
#include "resident/tokens/token_store.h"
#include "figures.h"
#include "support/resident_process.h"
#include "support/run_program.h"
#include "support/temp_home.h"
#include "util/json.h"

using namespace testing_support;
using util::Json;

namespace {

// The same count builds the state and checks the status reply, so BM_StatusOp fails any round
// whose report lacks a subscription.
constexpr int kSubscriptions = 200;

// A state.json with three spaces, 200 live subscriptions spread over them
// (a fifth of them triggers) and one queued wake for every other one.
std::string busy_state_file() {
    const char* spaces[] = {"personal", "t1", "t2"};
    Json file = Json::object();
    file["version"] = 1;
    Json grants = Json::object();
    for (const char* space : spaces)
        grants[space] = Json{{"slug", std::string(space) + "-slug"}, {"name", space}, {"store", "file"}};
    file["grants"] = grants;
    Json subs = Json::object();
    Json queue = Json::array();
    // With i from 0 to 199, i % 3 puts 67 subscriptions in personal, 67 in t1 and 66 in t2. i % 5
    // makes 40 of them triggers, i % 40 gives 40 sessions of 5 subscriptions each, and the even i
    // give 100 queued wakes.
    for (int i = 0; i < kSubscriptions; ++i) {
        const std::string id = fmt::format("s{:04}", i);
        const char* space = spaces[i % 3];
        subs[id] = Json{{"space", space},
                        {"kind", i % 5 == 0 ? "trigger" : "wait"},
                        {"session", fmt::format("session-{}", i % 40)},
                        {"why", "the CI run of main"},
                        {"want", {{"type", "workflow_run"}, {"branch", "main"}}},
                        {"createdAt", 1'700'000'000'000 + i},
                        {"resume", {{"folder", "/src/project"}, {"mode", "default"}, {"path", "/usr/bin:/bin"}}}};
        if (i % 2 == 0)
            queue.push_back(Json{{"id", fmt::format("d{}", i)},
                                 {"sub", id},
                                 {"space", space},
                                 {"at", 1'700'000'000'000},
                                 {"d", {{"kind", "wake"}, {"id", fmt::format("d{}", i)}}}});
    }
    file["subs"] = subs;
    file["queue"] = queue;
    file["store"] = "file";
    return util::dump_pretty(file);
}

ResidentOptions resident_under_test() {
    ResidentOptions options;
    options.program = bench::program_under_test();
    return options;
}

class BusyResident {
public:
    // The state file has to be written before the resident starts, which is why resident_ is
    // emplaced afterwards. With busy false no file is written, so the resident starts with an
    // empty state.
    explicit BusyResident(bool busy = true) {
        if (busy) write_file(home_.file("state.json"), busy_state_file());
        resident_.emplace(home_.path(), resident_options(resident_under_test()));
        auto client = Client::connect(socket_in(home_.path()));
        if (!client) throw std::runtime_error("the resident did not listen");
        client_.emplace(std::move(*client));
    }

    std::size_t status_rows() {
        // Request ids start at 1 and grow by one on each call, so no id repeats within a
        // connection.
        const Json reply = client_->request(Json{{"op", "status"}, {"v", 2}, {"id", ++id_}});
        const Json* rows = util::field(reply, "subscriptions");
        // A reply with no subscriptions field counts as 0 rows, which BM_StatusOp reports as a
        // failure.
        return rows != nullptr ? rows->size() : 0;
    }

    const TempHome& home() const { return home_; }

private:
    TempHome home_;
    std::optional<Program> resident_;
    std::optional<Client> client_;
    std::int64_t id_ = 0;
};

void BM_StatusOp(benchmark::State& state) {
    BusyResident resident;
    for (auto _ : state)
        if (resident.status_rows() != kSubscriptions) state.SkipWithError("the report lacks rows");
}

void BM_StatusBuild(benchmark::State& state) {
    TempHome home;
    write_file(home.file("state.json"), busy_state_file());
    // The state is loaded in process from the same file, with no resident and no socket, so only
    // the building of the report is measured.
    auto resident_state = resident::load_state(std::make_shared<resident::FileStore>(home.file("tokens")));
    for (auto _ : state) benchmark::DoNotOptimize(resident::status(*resident_state));
}

ProgramRun status_run() {
    ProgramRun run;
    run.program = bench::program_under_test();
    run.args = {"status"};
    return run;
}

// `quillmere status` against a resident already running, holding nothing or
// the 200 subscriptions, each round beside /bin/true run the same way as the
// floor of a process start.
void BM_CommandRound(benchmark::State& state) {
    // Each resident has its own home, and QUILLMERE_HOME in the run's environment points each
    // status command at one of them.
    BusyResident idle(false);
    BusyResident busy;
    ProgramRun bin_true;
    bin_true.program = "/bin/true";
    ProgramRun against_idle = status_run();
    against_idle.env.emplace_back("QUILLMERE_HOME", idle.home().str());
    ProgramRun against_busy = status_run();
    against_busy.env.emplace_back("QUILLMERE_HOME", busy.home().str());
    for (auto _ : state) {
        // Because && short-circuits, a failed /bin/true skips both status runs for that round,
        // leaving those figures with fewer samples.
        const bool ran = bench::timed_run("/bin/true", bin_true).code == 0 &&
                         bench::timed_run("status command", against_idle).code == 0 &&
                         bench::timed_run("status command, 200 subscriptions", against_busy).code == 0;
        if (!ran) state.SkipWithError("a program failed");
    }
}

BENCHMARK(BM_StatusOp)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(BM_StatusBuild)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);
// 40 rounds, each of which starts three processes.
BENCHMARK(BM_CommandRound)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

int main(int argc, char** argv) {
    return bench::run_and_summarise(argc, argv, [] {
        // The idle run is held to at most twice /bin/true; the 200-subscription run is reported
        // beside the floor with no bound.
        bench::compare("status command", "/bin/true", "at most x2");
        bench::compare("status command, 200 subscriptions", "/bin/true", "");
    });
}
