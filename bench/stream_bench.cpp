// The service connection under load: deliveries pushed by the fake service
// through one WebSocket into a resident holding a full state (each saved
// before its receipt), and the time from a pushed frame to the event line of
// a `listen` connection (pushed one after another, and each after a quiet
// spell longer than the resident's tick); the same with the queue at its cap of 5000 items
// (a state.json of about 6 MB), with the resident's peak memory. The
// baseline: one save of the same state, timed in this process.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "figures.h"
#include "resident/state/state.h"
#include "resident/tokens/token_store.h"
#include "support/fake_auth.h"
#include "support/fake_refresh.h"
#include "support/fake_service.h"
#include "support/fake_stream.h"
#include "support/resident_process.h"
#include "support/temp_home.h"
#include "util/addresses.h"
#include "util/json.h"
#include "util/token_file.h"

using namespace testing_support;
using util::Json;

namespace {

const FakeSpace kTeam{"T1", "acme", "Acme"};

constexpr int kQueueCap = 5000;

// A queued delivery of about 1.2 KB, as intake keeps it.
Json queued(int i) {
    Json events = Json::array();
    for (int e = 0; e < 4; ++e) {
        events.push_back(Json{{"type", "workflow_run"}, {"conclusion", "failure"}, {"branch", "main"},
                              {"url", fmt::format("https://ci.example.com/acme/web/runs/{}/attempts/{}", i, e)},
                              {"title", "CI failed on main: 3 tests in the web package"}});
    }
    const std::string id = fmt::format("q{:06}", i);
    const int sub = 1 + i % 199;
    return Json{{"id", id},
                {"space", "T1"},
                {"sub", fmt::format("s{:04}", sub)},
                {"session", fmt::format("sess-{:04}", sub)},
                {"at", static_cast<std::int64_t>(util::now_ms())},
                {"d", {{"id", id}, {"kind", "wake"}, {"lines", "CI failed on main"}, {"fields", {{"events", events}}}}},
                {"takenAt", nullptr}};
}

Json full_state(const std::string& site, int queued_items) {
    Json file = Json::object();
    file["version"] = 1;
    file["grants"]["T1"] = Json{{"space", "T1"}, {"name", "Acme"}, {"resource", site + "/mcp"},
                                {"clientId", "client-1"}, {"site", site}, {"store", "file"}};
    Json subs = Json::object();
    for (int i = 0; i < 200; ++i) {
        subs[fmt::format("s{:04}", i)] = Json{{"space", "T1"},
                                              {"kind", "wait"},
                                              {"why", "wait for the build of main"},
                                              {"session", i == 0 ? "sess-listen" : fmt::format("sess-{:04}", i)},
                                              {"folder", "/Users/someone/work/project"},
                                              {"createdAt", 1'700'000'000'000 + i}};
    }
    file["subs"] = subs;
    Json seen = Json::array();
    for (int i = 0; i < 5000; ++i) seen.push_back(fmt::format("old{:06}", i));
    file["seen"] = seen;
    Json wakelog = Json::array();
    for (int i = 0; i < 500; ++i) {
        wakelog.push_back(Json{{"id", fmt::format("old{:06}", i)}, {"at", 1'700'000'000'000 + i}, {"space", "T1"},
                               {"sub", fmt::format("s{:04}", i % 200)}, {"summary", "CI failed on main: 3 tests"},
                               {"outcome", "handed"}, {"by", "stop hook"}});
    }
    file["wakelog"] = wakelog;
    Json queue = Json::array();
    for (int i = 0; i < queued_items; ++i) queue.push_back(queued(i));
    file["queue"] = queue;
    return file;
}

Json delivery(const std::string& id, const std::string& sub, const std::string& session) {
    return Json{{"type", "delivery"}, {"id", id}, {"subscription", sub}, {"session", {{"id", session}}},
                {"lines", "CI failed on main"}, {"fields", {{"events", Json::array()}}}};
}

// The receipts among the frames, counted as they come: the frames are read
// under the stand-in's lock at each arrival, so counting them all each time
// would hold up the stand-in more as the run goes on.
class Receipts {
public:
    std::size_t count(const std::vector<StreamFrame>& frames) {
        for (; read_ < frames.size(); ++read_) {
            if (frames[read_].text.starts_with(R"({"type":"ack")")) ++receipts_;
        }
        return receipts_;
    }

private:
    std::size_t read_ = 0;
    std::size_t receipts_ = 0;
};

class Rig {
public:
    explicit Rig(int queued_items) {
        write_file(home_.file("state.json"), util::dump(full_state(service_.url(), queued_items)));
        write_file(util::token_file(home_.file("tokens"), util::service_label(service_.url(), "T1")),
                   refresh_.issue(kTeam));
        ResidentOptions options;
        options.env = {{"QUILLMERE_SERVICE", service_.url()},     {"QUILLMERE_SITE", service_.url()},
                       {"QUILLMERE_WAITS_FIRST_MS", "3600000"},   {"QUILLMERE_HISTORY_FIRST_MS", "3600000"},
                       {"QUILLMERE_SPACES_FIRST_MS", "3600000"}};
        options.program = bench::program_under_test();
        resident_ = std::make_unique<Program>(home_.path(), resident_options(options));
        if (!stream_.wait_for_messages(2, std::chrono::seconds(10))) throw std::runtime_error("no connection");
    }

    FakeStream& stream() { return stream_; }
    const TempHome& home() const { return home_; }
    int resident_pid() const { return resident_->pid(); }

private:
    TempHome home_;
    FakeService service_;
    FakeAuthServer auth_{service_};
    FakeRefresh refresh_{auth_};
    FakeStream stream_{service_};
    std::unique_ptr<Program> resident_;
};

std::string label(const benchmark::State& bench) { return bench.range(0) > 0 ? ", queue at its cap" : ""; }

// Batches of deliveries pushed at once; each batch ends when all its
// receipts came back.
void deliveries_through_one_socket(benchmark::State& bench) {
    constexpr int kBatch = 500;
    Rig rig(static_cast<int>(bench.range(0)));
    int next = 0;
    Receipts receipts;
    for (auto _ : bench) {
        const std::size_t before = receipts.count(rig.stream().frames());
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i, ++next) {
            rig.stream().push(delivery(fmt::format("d{:07}", next), fmt::format("s{:04}", 1 + next % 199),
                                       fmt::format("sess-{:04}", 1 + next % 199)));
        }
        const bool all = rig.stream().wait_for(
            [&](const std::vector<StreamFrame>& frames) { return receipts.count(frames) >= before + kBatch; },
            std::chrono::seconds(120));
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (!all) bench.SkipWithError("receipts missing");
        bench::add_sample("deliveries per second" + label(bench), kBatch / took.count());
    }
    bench.SetItemsProcessed(bench.iterations() * kBatch);
    bench::add_sample("resident peak MB" + label(bench), bench::peak_rss_mb(rig.resident_pid()));
}
BENCHMARK(deliveries_through_one_socket)->Arg(0)->Arg(kQueueCap)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void push_to_listen_event(benchmark::State& bench) {
    Rig rig(static_cast<int>(bench.range(0)));
    const auto quiet = std::chrono::milliseconds(bench.range(1));
    const std::string figure = "listen event" + label(bench) + (quiet.count() > 0 ? ", after a quiet spell" : "");
    auto client = Client::connect(socket_in(rig.home().path()));
    if (!client) throw std::runtime_error("no resident");
    client->send_bytes(R"({"v":2,"id":1,"op":"listen","team":"T1","session":"sess-listen"})" "\n");
    if (!client->read_line()) throw std::runtime_error("not listening");

    std::vector<double> micros;
    int next = 0;
    for (auto _ : bench) {
        const std::string id = fmt::format("l{:07}", next++);
        std::this_thread::sleep_for(quiet);
        const auto start = std::chrono::steady_clock::now();
        rig.stream().push(delivery(id, "s0000", "sess-listen"));
        auto line = client->read_line(std::chrono::seconds(10));
        const auto end = std::chrono::steady_clock::now();
        if (!line) {
            bench.SkipWithError("no event");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        bench::add_sample(figure, micros.back());
        bench.SetIterationTime(std::chrono::duration<double>(end - start).count());
        client->send_bytes(fmt::format(R"({{"op":"done","item":"{}"}})", id) + "\n");
    }
    if (!micros.empty()) {
        std::ranges::nth_element(micros, micros.begin() + static_cast<std::ptrdiff_t>(micros.size() / 2));
        bench.counters["median_us"] = micros[micros.size() / 2];
    }
}
// Pushed one after another, each delivery meets the write of the previous
// one's hand-over. After a quiet spell longer than the tick (500 ms) it meets
// an idle resident and the state as the tick left it.
BENCHMARK(push_to_listen_event)->Args({0, 0})->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(push_to_listen_event)->Args({0, 600})->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(15);
BENCHMARK(push_to_listen_event)->Args({kQueueCap, 0})->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(40);
BENCHMARK(push_to_listen_event)->Args({kQueueCap, 600})->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(15);

// The baseline: one whole save of the same state (the resident's writer,
// here in this process and its own data folder).
void one_save(benchmark::State& bench) {
    TempHome home;
    write_file(home.file("state.json"), util::dump(full_state("https://example.com", static_cast<int>(bench.range(0)))));
    auto state = resident::load_state(std::make_shared<resident::FileStore>(home.file("tokens")));
    for (auto _ : bench) {
        bool ok = false;
        state->with_state([](resident::PersistedState&) {});  // every element rendered again
        bench::timed("one save" + label(bench), [&] { ok = resident::save_now(*state); });
        if (!ok) bench.SkipWithError("the save failed");
    }
}
BENCHMARK(one_save)->Arg(0)->Arg(kQueueCap)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
    return bench::run_and_summarise(argc, argv, [] {
        for (const std::string cap : {"", ", queue at its cap"}) {
            bench::report("deliveries per second" + cap, bench::median("deliveries per second" + cap), "/s",
                          cap.empty() ? "at least 5000/s" : "at least 500/s");
            bench::compare("listen event" + cap, "one save" + cap, "at most one save + 1 ms");
            bench::compare("listen event" + cap + ", after a quiet spell", "one save" + cap, "");
            bench::report("resident peak MB" + cap, bench::median("resident peak MB" + cap), "MB",
                          cap.empty() ? "" : "at most 100 MB");
        }
    });
}
