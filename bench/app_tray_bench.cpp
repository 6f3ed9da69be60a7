// The tray's menu and look, rebuilt from scratch for every status event, for
// a large status.

#include <benchmark/benchmark.h>

#include "support/app_support.h"
#include "tray/tray.h"

namespace {

using quillmere_app::Json;

void tray_menu_and_look(benchmark::State& state) {
    const std::optional<Json> status = app_testing::large_tray_status();
    const quillmere_app::update::MenuLine line{true, "Check for updates…"};
    for (auto _ : state) {
        benchmark::DoNotOptimize(quillmere_app::tray::menu(status, line));
        benchmark::DoNotOptimize(quillmere_app::tray::look(status));
    }
}

BENCHMARK(tray_menu_and_look)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
