// Saving a full state: 5000 seen ids, 500 wake log entries, 50 attention
// entries and 200 subscriptions; and the same with the queue at its cap of
// 5000 items (a state.json of about 6 MB). The whole save as the resident's
// writer makes it after a change (every element rendered) and after one
// delivery appended, and the steps of the whole save: the text and the write
// with its fsyncs.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "figures.h"
#include "resident/state/state.h"
#include "resident/state/state_file.h"
#include "resident/tokens/token_store.h"
#include "support/temp_home.h"
#include "util/files.h"

namespace {

util::Json subscription(int i) {
    return {{"id", fmt::format("s{:04}", i)},
            {"space", "personal"},
            {"why", "wait for the build of main"},
            {"filter", {{"type", "workflow_run"}, {"branch", "main"}}},
            {"session", fmt::format("0b8f5c1e-{:04}-4d3c-9a7e-5f1d2c3b4a59", i)},
            {"folder", "/Users/someone/work/project"},
            {"createdAt", 1'700'000'000'000 + i},
            {"ended", nullptr},
            {"resume", {{"configDir", "/Users/someone/.claude"}, {"hookMode", "default"}}}};
}

util::Json wake(int i) {
    return {{"id", fmt::format("d{:06}", i)},
            {"at", 1'700'000'000'000 + i},
            {"space", "personal"},
            {"sub", fmt::format("s{:04}", i % 200)},
            {"session", "0b8f5c1e-0001-4d3c-9a7e-5f1d2c3b4a59"},
            {"kind", "wake"},
            {"reason", "completed"},
            {"summary", "CI failed on main: 3 tests"},
            {"outcome", "handed"},
            {"by", "stop hook"},
            {"updatedAt", 1'700'000'000'500 + i}};
}

// A queued delivery of about 1.2 KB, as intake keeps it.
util::Json queued(int i, std::int64_t now) {
    util::Json events = util::Json::array();
    for (int e = 0; e < 4; ++e) {
        events.push_back({{"type", "workflow_run"}, {"conclusion", "failure"}, {"branch", "main"},
                          {"url", fmt::format("https://ci.example.com/acme/web/runs/{}/attempts/{}", i, e)},
                          {"title", "CI failed on main: 3 tests in the web package"}});
    }
    const std::string id = fmt::format("q{:06}", i);
    return {{"id", id},
            {"space", "personal"},
            {"sub", fmt::format("s{:04}", i % 200)},
            {"session", fmt::format("0b8f5c1e-{:04}-4d3c-9a7e-5f1d2c3b4a59", i % 200)},
            {"at", now},
            {"d", {{"id", id}, {"kind", "wake"}, {"lines", "CI failed on main"}, {"fields", {{"events", events}}}}},
            {"takenAt", nullptr}};
}

resident::PersistedState full_state(int queued_items) {
    resident::PersistedState p;
    p.grants["personal"] = {{"slug", "me"}, {"name", "Personal"}, {"store", "file"}};
    for (int i = 0; i < 200; ++i) p.subs[fmt::format("s{:04}", i)] = subscription(i);
    for (int i = 0; i < 5000; ++i) p.seen.push_back(fmt::format("d{:06}", i));
    for (int i = 0; i < 500; ++i) p.wakelog.push_back(wake(i));
    for (int i = 0; i < 50; ++i) {
        p.attention.push_back({{"id", fmt::format("a{}", i)}, {"what", "held"}, {"space", "personal"}});
    }
    const auto now = static_cast<std::int64_t>(util::now_ms());
    for (int i = 0; i < queued_items; ++i) p.queue.push_back(queued(i, now));
    return p;
}

std::string label(const benchmark::State& bench) { return bench.range(0) > 0 ? ", queue at its cap" : ""; }

// The whole save through the resident's writer thread, after a change that
// has every element rendered again.
void save_state(benchmark::State& bench) {
    testing_support::TempHome home;
    auto state = resident::load_state(std::make_shared<resident::FileStore>(home.file("tokens")));
    resident::PersistedState filled = full_state(static_cast<int>(bench.range(0)));
    state->with_state([&](resident::PersistedState& p) { p = std::move(filled); });
    for (auto _ : bench) {
        bool ok = false;
        state->with_state([](resident::PersistedState&) {});
        bench::timed("save" + label(bench), [&] { ok = resident::save_now(*state); });
        if (!ok) bench.SkipWithError("the save failed");
    }
}

// The save after one delivery was taken in (a queue item and a wake log
// entry appended), as under a stream of deliveries: the elements written
// before are not rendered again.
void save_after_a_delivery(benchmark::State& bench) {
    testing_support::TempHome home;
    auto state = resident::load_state(std::make_shared<resident::FileStore>(home.file("tokens")));
    resident::PersistedState filled = full_state(static_cast<int>(bench.range(0)));
    state->with_state([&](resident::PersistedState& p) { p = std::move(filled); });
    resident::save_now(*state);
    const auto now = static_cast<std::int64_t>(util::now_ms());
    int next = 0;
    for (auto _ : bench) {
        bool ok = false;
        state->with_state_appending([&](resident::PersistedState& p) {
            p.queue.push_back(queued(100'000 + next, now));
            p.wakelog.push_back(wake(100'000 + next));
            p.seen.push_back(fmt::format("n{:06}", next++));
        });
        bench::timed("save after a delivery" + label(bench), [&] { ok = resident::save_now(*state); });
        if (!ok) bench.SkipWithError("the save failed");
    }
}

void text(benchmark::State& bench) {
    const resident::PersistedState p = full_state(static_cast<int>(bench.range(0)));
    // As the resident's writer does: into the buffer of the last text.
    std::string text;
    for (auto _ : bench) {
        text.clear();
        bench::timed("text" + label(bench), [&] { resident::append_state_text(text, p, "file"); });
    }
    bench.counters["bytes"] = static_cast<double>(text.size());
}

// The baseline of the text: the same state as one JSON object, written by
// nlohmann's own indented writer.
void text_by_nlohmann(benchmark::State& bench) {
    const resident::PersistedState p = full_state(static_cast<int>(bench.range(0)));
    const util::Json file = *util::parse_json(resident::state_text(p, "file"));
    for (auto _ : bench) {
        bench::timed("nlohmann's text" + label(bench), [&] {
            benchmark::DoNotOptimize(file.dump(2, ' ', false, util::Json::error_handler_t::replace));
        });
    }
}

void write_and_fsync(benchmark::State& bench) {
    testing_support::TempHome home;
    const std::string text = resident::state_text(full_state(static_cast<int>(bench.range(0))), "file");
    for (auto _ : bench) {
        util::Result<void> written;
        bench::timed("write and fsync" + label(bench), [&] { written = util::write_atomic(home.file("state.json"), text); });
        if (!written) bench.SkipWithError("the write failed");
    }
}

void configure(benchmark::internal::Benchmark* b) {
    b->Arg(0)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(20);
}

BENCHMARK(save_state)->Apply(configure);
BENCHMARK(save_after_a_delivery)->Apply(configure);
BENCHMARK(text)->Apply(configure);
BENCHMARK(text_by_nlohmann)->Apply(configure);
BENCHMARK(write_and_fsync)->Apply(configure);

}  // namespace

int main(int argc, char** argv) {
    return bench::run_and_summarise(argc, argv, [] {
        for (const std::string cap : {"", ", queue at its cap"}) {
            const double steps = bench::median("text" + cap) + bench::median("write and fsync" + cap);
            bench::report("save" + cap, bench::median("save" + cap), "us", "the whole save");
            bench::compare("save after a delivery" + cap, "save" + cap, "kept texts of older elements");
            bench::compare("text" + cap, "nlohmann's text" + cap, "every element rendered");
            bench::report("  write and fsync" + cap, bench::median("write and fsync" + cap), "us", "");
            bench::report("  sum of the steps" + cap, steps, "us", "");
        }
    });
}
