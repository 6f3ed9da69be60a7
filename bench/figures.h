#pragma once
// What the benchmarks share: the program they run (QUILLMERE_BIN, or the file
// named by QUILLMERE_BENCH_BIN, so that an older build can be timed by the
// same benchmark), samples kept per figure, and a summary printed after the
// run that sets each figure's median beside its baseline from the same run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/run_program.h"

namespace bench {

inline std::string program_under_test() {
    const char* given = std::getenv("QUILLMERE_BENCH_BIN");
    return given != nullptr && *given != '\0' ? given : QUILLMERE_BIN;
}

// Every sample of every figure in this run, by name.
inline std::map<std::string, std::vector<double>>& samples() {
    static std::map<std::string, std::vector<double>> all;
    return all;
}

inline void add_sample(const std::string& figure, double value) { samples()[figure].push_back(value); }

// The median of the figure's samples; NaN when it has none.
inline double median(const std::string& figure) {
    auto found = samples().find(figure);
    if (found == samples().end() || found->second.empty()) return NAN;
    std::vector<double> values = found->second;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::ranges::nth_element(values, middle);
    return *middle;
}

// Times one pass of the body and keeps it as a sample of the figure, in
// microseconds.
template <typename Body>
void timed(const std::string& figure, Body&& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    const auto end = std::chrono::steady_clock::now();
    add_sample(figure, std::chrono::duration<double, std::micro>(end - start).count());
}

// Starts the program, feeds it its input and waits for its end, as one sample
// of the figure, after a short quiet spell: every program that a benchmark
// sets beside another starts from the same settled machine, whatever ran
// just before it (a resident started or stopped, another program's end).
inline testing_support::ProgramResult timed_run(const std::string& figure, const testing_support::ProgramRun& run) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    testing_support::ProgramResult result;
    timed(figure, [&] { result = testing_support::run_program(run); });
    return result;
}

// One line of the summary: the figure's median beside the baseline's, their
// ratio, and the limit the figure should keep.
inline void compare(const std::string& figure, const std::string& baseline, const std::string& limit) {
    const double value = median(figure);
    const double base = median(baseline);
    std::printf("  %-44s %10.1f us   %-30s %10.1f us   x%-6.2f %s\n", figure.c_str(), value, baseline.c_str(), base,
                value / base, limit.c_str());
}

// A figure with no baseline of its own kind (a rate, a size).
inline void report(const std::string& figure, double value, const std::string& unit, const std::string& limit) {
    std::printf("  %-44s %10.1f %-4s %s\n", figure.c_str(), value, unit.c_str(), limit.c_str());
}

// The peak resident set of a process in MB (VmHWM); NaN when unreadable.
inline double peak_rss_mb(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
    return NAN;
}

// Runs the benchmarks the command line selects, then prints the summary.
template <typename Summary>
int run_and_summarise(int argc, char** argv, Summary&& summary) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nMedians, each beside its baseline from this run:\n");
    summary();
    return 0;
}

}  // namespace bench
