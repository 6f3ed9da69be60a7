// The tray's menu and look, rebuilt from scratch for every status event, for
// a large status.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "tray/tray.h"

namespace {

using quillmere_app::Json;

Json large_status() {
    Json spaces = Json::array(), subscriptions = Json::array(), attention = Json::array(), new_spaces = Json::array();
    for (int i = 0; i < 10; ++i)
        spaces.push_back({{"space", fmt::format("t{}", i)}, {"name", fmt::format("Team {}", i)}, {"slug", "team"},
                          {"state", i == 3 ? "ended" : "connected"}, {"held", 20}, {"queued", 1}});
    for (int i = 0; i < 200; ++i)
        subscriptions.push_back({{"id", fmt::format("s{:04}", i)}, {"space", "t1"}, {"kind", "wait"},
                                 {"why", "wait for the build of main"}, {"folder", "/Users/me/proj"},
                                 {"agent", {{"name", nullptr}, {"kind", "claude-code"}}},
                                 {"paused", i % 50 == 0 ? Json{{"at", 1}, {"by", "loop"}} : Json()}, {"ended", nullptr}});
    for (int i = 0; i < 50; ++i)
        attention.push_back({{"id", fmt::format("a{}", i)}, {"kind", "needs_you"}, {"what", "held"}, {"space", "t1"},
                             {"folder", "/Users/me/proj"}, {"open", "cd /Users/me/proj && claude --resume s"}});
    for (int i = 0; i < 20; ++i)
        new_spaces.push_back({{"id", fmt::format("n{}", i)}, {"name", fmt::format("New {}", i)}, {"new", true}});
    return {{"event", "status"},
            {"mark", "needs_you"},
            {"paused", nullptr},
            {"lastWakeAt", 1718431500000},
            {"spaces", spaces},
            {"subscriptions", subscriptions},
            {"attention", attention},
            {"newSpaces", new_spaces},
            {"waits", {{"mine", 12}, {"known", true}, {"pausedElsewhere", Json::array()}}}};
}

void tray_menu_and_look(benchmark::State& state) {
    const std::optional<Json> status = large_status();
    const quillmere_app::update::MenuLine line{true, "Check for updates…"};
    for (auto _ : state) {
        benchmark::DoNotOptimize(quillmere_app::tray::menu(status, line));
        benchmark::DoNotOptimize(quillmere_app::tray::look(status));
    }
}

BENCHMARK(tray_menu_and_look)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
