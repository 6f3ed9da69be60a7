// `quillmere mcp` as Claude Code uses it, with a resident running: from the
// start of the process to its initialize reply (once per session), and a
// ping round trip on a running server. Beside them, in the same run, the
// floor of each: /bin/true started and ended, /bin/cat started until it
// echoes a first line, and one line echoed by a running /bin/cat.
// Then a line far past the server's limit (16, 32 and 64 MB): the time until
// it is answered and the next line too, beside `head -n 1` reading the same
// line to its end, and the server's peak resident memory.

#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "figures.h"
#include "support/resident_process.h"
#include "support/run_program.h"
#include "support/temp_home.h"
#include "util/spawn.h"

extern char** environ;

using namespace testing_support;

namespace {

const std::string initialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
    R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})" "\n";
const std::string ping = R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n";

// A child whose standard input and output are pipes held here, one line out
// for each line in.
class LineChild {
public:
    LineChild(const std::string& program, const std::vector<std::string>& args) {
        ::signal(SIGPIPE, SIG_IGN);  // a child that ended fails the write instead of ending the benchmark
        auto in = util::make_pipe();
        auto out = util::make_pipe();
        if (!in || !out) throw std::runtime_error("no pipe");
        util::SpawnSetup setup;
        setup.default_signals();
        posix_spawn_file_actions_adddup2(&setup.actions, in->read.get(), 0);
        posix_spawn_file_actions_adddup2(&setup.actions, out->write.get(), 1);
        std::vector<char*> argv = util::argv_of(program, args);
        if (posix_spawn(&pid_, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ) != 0) {
            throw std::runtime_error("could not start " + program);
        }
        to_ = std::move(in->write);
        from_ = std::move(out->read);
    }

    ~LineChild() {
        to_ = util::Descriptor();  // the end of its input ends it
        util::reap(pid_);
    }
    LineChild(const LineChild&) = delete;
    LineChild& operator=(const LineChild&) = delete;

    pid_t pid() const { return pid_; }

    // Writes the line and reads up to the end of the next line it prints.
    bool exchange(const std::string& line) {
        if (::write(to_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(from_.get(), buffer, sizeof buffer);
            if (got <= 0) return false;
            if (std::string_view(buffer, static_cast<std::size_t>(got)).find('\n') != std::string_view::npos) return true;
        }
    }

private:
    pid_t pid_ = -1;
    util::Descriptor to_;
    util::Descriptor from_;
};

// A data folder with a resident listening, not signed in.
struct RunningResident {
    RunningResident() {
        if (!Client::connect(socket_in(home.path()))) throw std::runtime_error("the resident did not listen");
    }
    TempHome home;
    Program resident{home.path(), resident_options({})};
};

void BM_BinTrue(benchmark::State& state) {
    ProgramRun run;
    run.program = "/bin/true";
    for (auto _ : state) {
        if (run_program(run).code != 0) state.SkipWithError("/bin/true failed");
    }
}

// From the start of the child to its answer to the first line.
void BM_FirstLine(benchmark::State& state, const std::string& program, std::vector<std::string> args,
                  const std::string& line) {
    RunningResident running;
    for (auto _ : state) {
        std::unique_ptr<LineChild> child = std::make_unique<LineChild>(program, args);
        if (!child->exchange(line)) state.SkipWithError("no answer");
        state.PauseTiming();
        child.reset();
        state.ResumeTiming();
    }
}

// One line and its answer on a running child that has answered `first`.
void BM_RoundTrip(benchmark::State& state, const std::string& program, std::vector<std::string> args,
                  const std::string& first, const std::string& line) {
    RunningResident running;
    LineChild child(program, args);
    if (!child.exchange(first)) state.SkipWithError("no answer to the first line");
    for (auto _ : state) {
        if (!child.exchange(line)) state.SkipWithError("no answer");
    }
}

// A ping of id 1 filled with blanks to `bytes`, then "\n".
std::string long_line(std::size_t bytes) {
    std::string line = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    line.append(bytes - line.size(), ' ');
    return line + "\n";
}

std::string line_figure(std::string_view who, std::int64_t megabytes) {
    return fmt::format("{}, {} MB line", who, megabytes);
}

// From the first byte of the long line until the child has answered it and
// then the next line, on a child started beforehand.
void BM_LongLine(benchmark::State& state, const std::string& who, const std::string& program,
                 std::vector<std::string> args) {
    TempHome home;
    const std::int64_t megabytes = state.range(0);
    const std::string line = long_line(static_cast<std::size_t>(megabytes) << 20);
    for (auto _ : state) {
        state.PauseTiming();
        auto child = std::make_unique<LineChild>(program, args);
        state.ResumeTiming();
        bool answered = false;
        bench::timed(line_figure(who, megabytes), [&] { answered = child->exchange(line) && child->exchange(ping); });
        if (!answered) state.SkipWithError("no answer");
        state.PauseTiming();
        if (who == "mcp") bench::add_sample(line_figure("mcp peak MB", megabytes), bench::peak_rss_mb(child->pid()));
        child.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}

void long_lines(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);
    b->Arg(16)->Arg(32)->Arg(64);
}

void starts(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(30)->ReportAggregatesOnly(true);
}

void round_trips(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMicrosecond)->Iterations(2000)->Repetitions(5)->ReportAggregatesOnly(true);
}

BENCHMARK(BM_BinTrue)->Apply(starts);
BENCHMARK_CAPTURE(BM_FirstLine, cat_echo, std::string("/bin/cat"), std::vector<std::string>{}, initialize)
    ->Apply(starts);
BENCHMARK_CAPTURE(BM_FirstLine, mcp_initialize, std::string(QUILLMERE_BIN), std::vector<std::string>{"mcp"},
                  initialize)
    ->Apply(starts);
BENCHMARK_CAPTURE(BM_RoundTrip, cat_echo, std::string("/bin/cat"), std::vector<std::string>{}, ping, ping)
    ->Apply(round_trips);
BENCHMARK_CAPTURE(BM_RoundTrip, mcp_ping, std::string(QUILLMERE_BIN), std::vector<std::string>{"mcp"}, initialize,
                  ping)
    ->Apply(round_trips);

// `head -n 1` reads the line to its end and drops it; `cat` echoes the next.
BENCHMARK_CAPTURE(BM_LongLine, head, std::string("head"), std::string("/bin/sh"),
                  std::vector<std::string>{"-c", "head -n 1 >/dev/null && echo skipped && exec cat"})
    ->Apply(long_lines);
BENCHMARK_CAPTURE(BM_LongLine, mcp, std::string("mcp"), bench::program_under_test(), std::vector<std::string>{"mcp"})
    ->Apply(long_lines);

}  // namespace

int main(int argc, char** argv) {
    return bench::run_and_summarise(argc, argv, [] {
        for (const std::int64_t megabytes : {16, 32, 64}) {
            bench::compare(line_figure("mcp", megabytes), line_figure("head", megabytes), "linear in the length");
            bench::report(line_figure("mcp peak MB", megabytes), bench::median(line_figure("mcp peak MB", megabytes)),
                          "MB", "under 64 MB");
        }
        const double growth = bench::median(line_figure("mcp", 64)) / bench::median(line_figure("mcp", 16));
        bench::report("mcp, 64 MB line / 16 MB line", growth, "x", "linear: at most about 4");
    });
}
