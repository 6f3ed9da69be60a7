// The application's link to a running resident: one `link::call` (a new
// connection, the greeting and the op) beside the round trip of the op on a
// connection that is already open.

#include <benchmark/benchmark.h>

#include "link/link.h"
#include "support/resident_process.h"
#include "support/temp_home.h"

namespace {

using quillmere_app::Json;
using namespace testing_support;

class Resident {
public:
    Resident() : program_(home_.path(), resident_options({})) {
        if (!Client::connect(socket_in(home_.path()))) throw std::runtime_error("the resident did not listen");
    }

private:
    TempHome home_;
    Program program_;
};

void link_call_status(benchmark::State& state) {
    Resident resident;
    for (auto _ : state)
        if (!quillmere_app::link::call("status", Json::object())) state.SkipWithError("the call failed");
}

void status_on_open_connection(benchmark::State& state) {
    Resident resident;
    auto conn = quillmere_app::link::Conn::open(quillmere_app::link::call_read_limit);
    if (!conn) {
        state.SkipWithError(conn.error().c_str());
        return;
    }
    for (auto _ : state)
        if (!conn->call("status", Json::object())) state.SkipWithError("the call failed");
}

BENCHMARK(link_call_status)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(status_on_open_connection)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
