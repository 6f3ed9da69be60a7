// The service connection under load: deliveries pushed by the fake service
// through one WebSocket into a resident holding a full state (each saved
// before its receipt), and the time from a pushed frame to the event line of
// a `listen` connection.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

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

Json full_state(const std::string& site) {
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
    return file;
}

Json delivery(const std::string& id, const std::string& sub, const std::string& session) {
    return Json{{"type", "delivery"}, {"id", id}, {"subscription", sub}, {"session", {{"id", session}}},
                {"lines", "CI failed on main"}, {"fields", {{"events", Json::array()}}}};
}

std::size_t receipts(const std::vector<StreamFrame>& frames) {
    return static_cast<std::size_t>(std::ranges::count_if(
        frames, [](const StreamFrame& frame) { return frame.text.starts_with(R"({"type":"ack")"); }));
}

class Rig {
public:
    Rig() {
        write_file(home_.file("state.json"), util::dump(full_state(service_.url())));
        write_file(util::token_file(home_.file("tokens"), util::service_label(service_.url(), "T1")),
                   refresh_.issue(kTeam));
        ResidentOptions options;
        options.env = {{"QUILLMERE_SERVICE", service_.url()},     {"QUILLMERE_SITE", service_.url()},
                       {"QUILLMERE_WAITS_FIRST_MS", "3600000"},   {"QUILLMERE_HISTORY_FIRST_MS", "3600000"},
                       {"QUILLMERE_SPACES_FIRST_MS", "3600000"}};
        resident_ = std::make_unique<Program>(home_.path(), resident_options(options));
        if (!stream_.wait_for_messages(2, std::chrono::seconds(10))) throw std::runtime_error("no connection");
    }

    FakeStream& stream() { return stream_; }
    const TempHome& home() const { return home_; }

private:
    TempHome home_;
    FakeService service_;
    FakeAuthServer auth_{service_};
    FakeRefresh refresh_{auth_};
    FakeStream stream_{service_};
    std::unique_ptr<Program> resident_;
};

void deliveries_through_one_socket(benchmark::State& bench) {
    constexpr int kBatch = 100;
    Rig rig;
    int next = 0;
    for (auto _ : bench) {
        const std::size_t before = receipts(rig.stream().frames());
        for (int i = 0; i < kBatch; ++i, ++next) {
            rig.stream().push(delivery(fmt::format("d{:07}", next), fmt::format("s{:04}", 1 + next % 199),
                                       fmt::format("sess-{:04}", 1 + next % 199)));
        }
        const bool all = rig.stream().wait_for(
            [&](const std::vector<StreamFrame>& frames) { return receipts(frames) >= before + kBatch; },
            std::chrono::seconds(60));
        if (!all) bench.SkipWithError("receipts missing");
    }
    bench.SetItemsProcessed(bench.iterations() * kBatch);
}
BENCHMARK(deliveries_through_one_socket)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void push_to_listen_event(benchmark::State& bench) {
    Rig rig;
    auto client = Client::connect(socket_in(rig.home().path()));
    if (!client) throw std::runtime_error("no resident");
    client->send_bytes(R"({"v":2,"id":1,"op":"listen","team":"T1","session":"sess-listen"})" "\n");
    if (!client->read_line()) throw std::runtime_error("not listening");

    std::vector<double> micros;
    int next = 0;
    for (auto _ : bench) {
        const std::string id = fmt::format("l{:07}", next++);
        const auto start = std::chrono::steady_clock::now();
        rig.stream().push(delivery(id, "s0000", "sess-listen"));
        auto line = client->read_line(std::chrono::seconds(10));
        const auto end = std::chrono::steady_clock::now();
        if (!line) {
            bench.SkipWithError("no event");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        bench.SetIterationTime(std::chrono::duration<double>(end - start).count());
        client->send_bytes(fmt::format(R"({{"op":"done","item":"{}"}})", id) + "\n");
    }
    if (!micros.empty()) {
        std::ranges::nth_element(micros, micros.begin() + static_cast<std::ptrdiff_t>(micros.size() / 2));
        bench.counters["median_us"] = micros[micros.size() / 2];
    }
}
BENCHMARK(push_to_listen_event)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
