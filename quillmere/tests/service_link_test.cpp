// The service connection end to end: the real resident, signed in to one
// space, against the fake service's token endpoint and WebSocket stream.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <random>
#include <sstream>
#include <set>
#include <thread>

#include "resident/service/service_link.h"
#include "support/fake_auth.h"
#include "support/fake_refresh.h"
#include "support/fake_service.h"
#include "support/fake_stream.h"
#include "support/resident_process.h"
#include "support/run_program.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "util/addresses.h"
#include "util/json.h"
#include "util/token_file.h"

using namespace testing_support;
using util::Json;

namespace {

// The one space seeded by default; its id T1 is what the routes /v1/t/T1/... and /v1/stream/t/T1
// are built from.
const FakeSpace kTeam{"T1", "acme", "Acme"};

// A text that does not parse, as a missing or half-written state file would be, gives JSON null,
// which the kill test catches with is_object.
Json parse(const std::string& text) { return util::parse_json(text).value_or(Json(nullptr)); }

class ServiceLinkFixture : public ::testing::Test {
protected:
    // The program and the service's transport: the tests over TLS run the
    // test build, which trusts the fake service's root.
    explicit ServiceLinkFixture(FakeTransport transport = FakeTransport::plain, std::string program = QUILLMERE_BIN)
        : service(transport), program_(std::move(program)) {}

    // Signs the space in on disk: its grant, its subscriptions and its refresh token.
    void seed(const Json& subs = Json::object(), const FakeSpace& space = kTeam) {
        // The grant's resource and site both point at the fake service, so the resident asks only
        // it for tokens and its stream.
        Json grant = Json::object();
        grant["space"] = space.id;
        grant["slug"] = space.slug;
        grant["name"] = space.name;
        grant["resource"] = service.url() + "/mcp";
        grant["clientId"] = "client-1";
        grant["grantId"] = "grant-" + space.id;
        grant["site"] = service.url();
        grant["install"] = "test-install";
        grant["connectedAt"] = 1;
        grant["store"] = "file";
        Json file = Json::object();
        file["version"] = 1;
        // Grants are keyed by space id; subs holds the subscriptions the resident is to hold over
        // the stream.
        file["grants"] = Json{{space.id, grant}};
        file["subs"] = subs;
        write_file(home.file("state.json"), util::dump(file));
        // The refresh token the fake refresh endpoint issued is stored where the resident looks
        // for it, so its first token request can succeed.
        write_file(token_path(space), refresh.issue(space));
    }

    std::filesystem::path token_path(const FakeSpace& space = kTeam) const {
        // The token file's name comes from a label built from the service address and the space
        // id, under the home's tokens folder.
        return util::token_file(home.file("tokens"), util::service_label(service.url(), space.id));
    }

    std::unique_ptr<Program> start(std::map<std::string, std::string> env = {}) {
        ResidentOptions options;
        options.program = program_;
        // First delays of 3600000 ms (one hour) keep the pollers from running during a test, so
        // only the stream and its token requests reach the service; the pollers' test sets them to
        // 0.
        options.env = {{"QUILLMERE_SERVICE", service.url()},
                       {"QUILLMERE_SITE", service.url()},
                       {"QUILLMERE_WAITS_FIRST_MS", "3600000"},
                       {"QUILLMERE_HISTORY_FIRST_MS", "3600000"},
                       {"QUILLMERE_SPACES_FIRST_MS", "3600000"},
                       {"QUILLMERE_COMPUTER", "test-computer"}};
        // Variables passed by the caller replace the defaults above.
        for (auto& [name, value] : env) options.env[name] = value;
        auto program = std::make_unique<Program>(home.path(), resident_options(options));
        // start returns only after a client could connect to the resident's socket, failing the
        // test otherwise.
        EXPECT_TRUE(Client::connect(socket_in(home.path()))) << "the resident did not listen";
        return program;
    }

    Json ask(const Json& request) {
        // Each request opens a new connection; null comes back when the resident does not accept
        // one.
        auto client = Client::connect(socket_in(home.path()));
        if (!client) return nullptr;
        Json line = request;
        // Every request is sent as version 2 with id 1; the caller's fields are kept.
        line["v"] = 2;
        line["id"] = 1;
        return client->request(line);
    }

    Json state_file() const { return parse(read_file(home.file("state.json"))); }

    bool log_has(const std::string& text, std::size_t times = 1) const {
        // Waits until at least the given number of log lines contain the text.
        return wait_until([&] { return log_lines_with(home.path(), text).size() >= times; });
    }

    // The messages of one type the stream received, in order.
    std::vector<Json> received(const std::string& type) const {
        // Filters what the fake stream received by its type, keeping the order of arrival.
        std::vector<Json> out;
        for (const auto& message : stream.messages()) {
            if (util::json_str(message, "type") == type) out.push_back(message);
        }
        return out;
    }

    bool wait_received(const std::string& type, std::size_t n) const {
        return wait_until([&] { return received(type).size() >= n; });
    }

    // One subscription, s1, in space T1 for session sess-1; seeded with it, the resident connects
    // at once and holds s1.
    static Json held_sub() {
        return Json{{"s1", {{"id", "s1"}, {"space", "T1"}, {"session", "sess-1"}, {"folder", "/tmp"}}}};
    }

    // A delivery for s1 to session sess-1; its lines are what the session's Stop hook later
    // prints.
    static Json delivery(const std::string& id) {
        return Json{{"type", "delivery"},
                    {"id", id},
                    {"subscription", "s1"},
                    {"session", {{"id", "sess-1"}}},
                    {"lines", "CI failed on main"},
                    {"fields", {{"events", Json::array()}}}};
    }

    // Members are built in this order: the service first, since the token endpoint, the refresh
    // endpoint and the stream each take it in their constructors.
    TempHome home;
    FakeService service;
    FakeAuthServer auth{service};
    FakeRefresh refresh{auth};
    FakeStream stream{service};

private:
    std::string program_;
};

using ServiceLink = ServiceLinkFixture;

class ServiceLinkOverTls : public ServiceLinkFixture {
protected:
    // Over TLS the test build runs, which trusts the fake service's root.
    ServiceLinkOverTls() : ServiceLinkFixture(FakeTransport::tls_trusted, QUILLMERE_TEST_BIN) {}
};

TEST_F(ServiceLink, OpensNoSocketWhileNothingIsHeldAndConnectsOnASubscribe) {
    seed();
    service.route("POST", "/v1/t/T1/subscriptions", [](const FakeRequest&) {
        // The service accepts the new subscription as s9 with a 201.
        return FakeResponse::json(201, Json::parse(R"({"subscription": {"id": "s9", "kind": "wait", "state": "live"}})"));
    });
    auto resident = start();

    // The new subscription is a change of the state: no 30 s wait.
    EXPECT_EQ(ask({{"op", "subscribe"}, {"team", "T1"}, {"body", {{"why", "CI"}}}})["status"], 201);
    // The hold follows the subscribe as soon as it is made.
    ASSERT_TRUE(wait_received("hold", 1));
    EXPECT_EQ(util::dump(received("hold")[0]["subscriptions"]), R"(["s9"])");
    EXPECT_EQ(util::json_str(stream.messages()[0], "type"), "auth");
    EXPECT_EQ(stream.accepted(), 1u);

    // Before the subscription: no socket, and no token but the one its own request needed.
    const auto requests = service.requests();
    // Marks the subscription request, so only the requests made before it are counted below.
    const auto subscribed = std::find_if(requests.begin(), requests.end(), [](const FakeRequest& request) {
        return request.path == "/v1/t/T1/subscriptions";
    });
    ASSERT_NE(subscribed, requests.end());
    const auto of_path = [&](const std::string& path) {
        return std::count_if(requests.begin(), subscribed, [&](const FakeRequest& r) { return r.path == path; });
    };
    // Before the subscription: no stream upgrade, and exactly one token request, the one the
    // subscription itself needed.
    EXPECT_EQ(of_path("/v1/stream/t/T1"), 0);
    EXPECT_EQ(of_path(kTokenPath), 1);
}

TEST_F(ServiceLink, ConnectsWithOnlyTheBearerHeaderThenSendsAuthThenHold) {
    seed(held_sub());
    auto resident = start();
    ASSERT_TRUE(stream.wait_for_messages(2));
    auto messages = stream.messages();
    EXPECT_EQ(util::json_str(messages[0], "type"), "auth");
    EXPECT_FALSE(util::json_str(messages[0], "token").empty());
    // The exact hold: the held subscription ids and the client, whose computer comes from
    // QUILLMERE_COMPUTER.
    EXPECT_EQ(util::dump(messages[1]),
              R"({"type":"hold","subscriptions":["s1"],"client":{"name":"quillmere","version":"0.6.9","computer":"test-computer"}})");

    FakeRequest upgrade;
    // The last upgrade request to the stream path is kept.
    for (const auto& request : service.requests()) {
        if (request.path == "/v1/stream/t/T1") upgrade = request;
    }
    ASSERT_NE(upgrade.header("authorization"), nullptr);
    // The upgrade's bearer token is the same token the auth message carried.
    EXPECT_EQ(*upgrade.header("authorization"), "Bearer " + util::json_str(messages[0], "token"));
    // No user-agent header is sent with the upgrade.
    EXPECT_EQ(upgrade.header("user-agent"), nullptr);
    EXPECT_TRUE(log_has("socket connected"));
}

TEST_F(ServiceLink, ADeliveryIsQueuedOnceAndEachCopyGetsAReceipt) {
    seed(held_sub());
    auto resident = start();
    ASSERT_TRUE(stream.wait_for_messages(2));
    // The same id twice: both copies get an ack of the same form, but the queue in the state file
    // holds it once.
    stream.push(delivery("d1"));
    ASSERT_TRUE(wait_received("ack", 1));
    stream.push(delivery("d1"));
    ASSERT_TRUE(wait_received("ack", 2));
    for (const auto& ack : received("ack")) EXPECT_EQ(util::dump(ack), R"({"type":"ack","id":"d1"})");
    EXPECT_EQ(state_file()["queue"].size(), 1u);

    // No id, or one that is not a text: neither taken in nor acknowledged.
    stream.push(Json{{"type", "delivery"}, {"subscription", "s1"}});
    stream.push(Json{{"type", "delivery"}, {"id", 5}, {"subscription", "s1"}});
    stream.push(delivery("d2"));
    ASSERT_TRUE(wait_received("ack", 3));
    EXPECT_EQ(util::json_str(received("ack")[2], "id"), "d2");
    EXPECT_EQ(state_file()["queue"].size(), 2u);

    // The session's Stop hook takes both, and the service hears what became of them.
    ProgramRun hook;
    // The Stop hook runs as a separate run of the program, given the hook's JSON on standard
    // input.
    hook.args = {"hook", "stop"};
    hook.input = R"({"session_id": "sess-1", "hook_event_name": "Stop", "cwd": "/tmp"})";
    hook.env = {{"QUILLMERE_SERVICE", service.url()}};
    const ProgramResult result = run_program(hook);
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_NE(result.out.find("CI failed on main"), std::string::npos) << result.out;
    // Five acks: three for the intake, then one more for each of the two deliveries the hook took.
    ASSERT_TRUE(wait_received("ack", 5));
    // The fourth ack reports d1 as handed by the stop hook, with its subscription.
    const Json handed = received("ack")[3];
    EXPECT_EQ(util::json_str(handed, "id"), "d1");
    EXPECT_EQ(util::json_str(handed, "subscription"), "s1");
    EXPECT_EQ(util::json_str(handed, "outcome"), "handed");
    EXPECT_EQ(util::json_str(handed, "by"), "stop hook");
}

TEST_F(ServiceLink, DeliveriesKeepTheirOrderInTheQueueAndInTheirReceipts) {
    seed(held_sub());
    auto resident = start();
    ASSERT_TRUE(stream.wait_for_messages(2));
    // 300 deliveries pushed in a row; both the receipts and the queue must list them in the order
    // pushed.
    constexpr std::size_t count = 300;
    for (std::size_t i = 0; i < count; ++i) stream.push(delivery("d" + std::to_string(i)));
    ASSERT_TRUE(wait_until([&] { return received("ack").size() >= count; }, 20s));
    std::vector<std::string> receipts;
    for (const auto& ack : received("ack")) receipts.push_back(util::json_str(ack, "id"));
    std::vector<std::string> queued;
    Json state = state_file();
    for (const auto& item : state["queue"]) queued.push_back(util::json_str(item, "id"));
    std::vector<std::string> pushed;
    for (std::size_t i = 0; i < count; ++i) pushed.push_back("d" + std::to_string(i));
    EXPECT_EQ(receipts, pushed);
    EXPECT_EQ(queued, pushed);
}

TEST_F(ServiceLink, ARepeatAfterAFailedSaveIsReceiptedOnceTheDiskIsBack) {
    seed(held_sub());
    auto resident = start();
    ASSERT_TRUE(stream.wait_for_messages(2));
    // A folder in the state file's place: every save fails.
    std::filesystem::remove(home.file("state.json"));
    std::filesystem::create_directory(home.file("state.json"));
    stream.push(delivery("d1"));
    ASSERT_TRUE(log_has("could not save the state"));
    stream.push(delivery("d1"));
    ASSERT_TRUE(log_has("could not save the state", 2));
    // No save, no ack: neither copy of d1 was acknowledged.
    EXPECT_TRUE(received("ack").empty());

    // With the folder gone, saving works again; the next repeat of d1 is saved and acknowledged,
    // and d1 is queued once.
    std::filesystem::remove(home.file("state.json"));
    stream.push(delivery("d1"));
    ASSERT_TRUE(wait_received("ack", 1));
    EXPECT_EQ(util::json_str(received("ack")[0], "id"), "d1");
    EXPECT_EQ(state_file()["queue"].size(), 1u);
}

TEST_F(ServiceLink, EveryDeliveryWithAReceiptOutlivesAKillAtAnyMoment) {
    seed(held_sub());
    // Writes a killed resident would have left half done, of the state and
    // of the token store: gone once a resident has started.
    write_file(home.file("state.tmp123-4"), "{");
    write_file(home.file("tokens/x.tmp55-0"), "partial");
    write_file(home.file("tokens/keep.tmp"), "not a temporary of ours");

    // The seed is shown with any failure so the same kill moments can be replayed.
    const unsigned seed_value = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed_value));
    std::mt19937 random(seed_value);
    std::set<std::string> receipted;
    int next = 0;
    // Twenty rounds, each with a new resident on the same home; next is shared across rounds, so
    // every delivery id is new.
    for (std::uint64_t round = 1; round <= 20; ++round) {
        auto resident = start();
        if (round == 1) {
            // Removed just after the socket listens.
            EXPECT_TRUE(wait_until([&] {
                return !std::filesystem::exists(home.file("state.tmp123-4")) &&
                       !std::filesystem::exists(home.file("tokens/x.tmp55-0"));
            }));
            EXPECT_TRUE(std::filesystem::exists(home.file("tokens/keep.tmp")));
        }
        // Each resident sends one hold on connecting, so round n waits for the n-th hold.
        ASSERT_TRUE(wait_received("hold", round)) << "round " << round;
        std::atomic<bool> pushing{true};
        // Pushes a new delivery every 300 µs until the round ends.
        std::thread pusher([&] {
            while (pushing.load()) {
                stream.push(delivery("d" + std::to_string(next++)));
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        });
        // The kill comes at a random moment once this round's intake is
        // receipting, however slow the machine's disk is.
        const std::size_t acks_before = received("ack").size();
        // Waits for an ack that is new in this round, so the kill falls after intake has started
        // receipting.
        EXPECT_TRUE(wait_until([&] { return received("ack").size() > acks_before; })) << "round " << round;
        // Then a random wait of 0 to 40 ms before SIGKILL.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
        ::kill(resident->pid(), SIGKILL);
        // A resident ended by a signal has no exit status to return.
        EXPECT_FALSE(resident->wait_exit().has_value());  // reaped: ended by the signal
        pushing.store(false);
        pusher.join();
        // Every receipt the resident sent has reached the stand-in once its
        // side of the connection is gone.
        ASSERT_TRUE(wait_until([&] { return stream.open_count() == 0; })) << "round " << round;
        for (const auto& ack : received("ack")) receipted.insert(util::json_str(ack, "id"));

        Json state = state_file();
        ASSERT_TRUE(state.is_object()) << "round " << round << ": state.json does not parse";
        std::set<std::string> kept;
        // An id counts as kept if it is in the queue, the wake log or the seen list; a seen entry
        // that is not a text maps to "", which matches no delivery id.
        for (const char* list : {"queue", "wakelog"}) {
            for (const auto& entry : state[list]) kept.insert(util::json_str(entry, "id"));
        }
        for (const auto& id : state["seen"]) kept.insert(id.is_string() ? id.get<std::string>() : "");
        // Every id ever acknowledged, in this round or before, must still be in the state file
        // after the kill.
        for (const auto& id : receipted) EXPECT_TRUE(kept.contains(id)) << id << " was receipted, then lost in round " << round;
    }
    // The set holds distinct ids, more than twenty across all rounds.
    EXPECT_GT(receipted.size(), 20u);
}

TEST_F(ServiceLink, ExpiredBringsANewAuthOnTheOpenSocket) {
    seed(held_sub());
    auto resident = start();
    ASSERT_TRUE(wait_received("hold", 1));
    // expired asks the resident for a new token: a second auth with a different token on the same
    // connection, after a second refresh.
    stream.push(Json{{"type", "expired"}});
    ASSERT_TRUE(wait_received("auth", 2));
    auto auths = received("auth");
    EXPECT_NE(auths[0]["token"], auths[1]["token"]);
    EXPECT_EQ(refresh.count(), 2u);
    EXPECT_EQ(stream.accepted(), 1u);
    EXPECT_TRUE(log_has("token refreshed (#2, valid until"));
}

TEST_F(ServiceLink, Close4401ForcesARefreshAndReconnects) {
    seed(held_sub());
    auto resident = start();
    ASSERT_TRUE(wait_received("hold", 1));
    // Close code 4401 makes the resident refresh and reconnect, and the close is not logged as a
    // socket failure.
    stream.close_with(4401, "token expired");
    ASSERT_TRUE(stream.wait_for_accepted(2));
    ASSERT_TRUE(wait_received("auth", 2));
    EXPECT_EQ(refresh.count(), 2u);
    EXPECT_TRUE(log_has("socket closed by the service (4401 token expired)"));
    EXPECT_TRUE(log_lines_with(home.path(), "socket:").empty());
}

TEST_F(ServiceLink, ARefusedUpgradeIsRetriedWithAGrowingDelay) {
    seed(held_sub());
    stream.refuse_with(503);
    auto resident = start();
    // A refused upgrade is retried after 1 s, then 2 s; the status reports the refusal as
    // lastError.
    ASSERT_TRUE(log_has("socket: the service refused the socket (503) — again in 1 s"));
    const Json status = ask({{"op", "status"}});
    EXPECT_NE(util::dump(status).find(R"x("lastError":"the service refused the socket (503)")x"), std::string::npos)
        << util::dump(status);
    ASSERT_TRUE(log_has("socket: the service refused the socket (503) — again in 2 s"));
    // One refresh in all: the start's.
    EXPECT_EQ(refresh.count(), 1u);  // a 503 forces no refresh
}

TEST_F(ServiceLink, ARefused401ForcesARefreshFirst) {
    seed(held_sub());
    stream.refuse_with(401);
    auto resident = start();
    ASSERT_TRUE(log_has("socket: the service refused the socket (401) — again in 1 s"));
    // A 401 refusal brings a second refresh before the retry.
    EXPECT_EQ(refresh.count(), 2u);
}

TEST_F(ServiceLink, ADroppedConnectionIsAFailureAndComesBack) {
    seed(held_sub());
    auto resident = start();
    ASSERT_TRUE(wait_received("hold", 1));
    // A dropped connection is logged as a socket failure, and a second connection is accepted.
    stream.drop();
    ASSERT_TRUE(log_has("socket: the socket"));
    EXPECT_TRUE(stream.wait_for_accepted(2));
}

// Seconds left on the keep-alive timers of this machine's established TCP
// connections to the port, read from /proc/net/tcp: timer kind 2 on an
// established connection is its keep-alive, given in clock ticks.
std::vector<double> keepalive_timers_to(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    // Each following line: slot, local address, remote address, state, queues, and the timer as
    // kind:ticks in hex.
    std::getline(table, line);  // the headings
    const double ticks_per_s = static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::vector<double> out;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer;
        fields >> slot >> local >> remote >> state >> queues >> timer;
        const auto colon = remote.find(':');
        // State 01 is an established connection; a timer of kind 02 is its keep-alive. The size
        // check keeps substr(3) in range.
        if (colon == std::string::npos || state != "01" || timer.size() < 4 || !timer.starts_with("02:")) continue;
        // The remote port is the hex after the colon; port 8080, for example, shows as 1F90.
        if (std::stoul(remote.substr(colon + 1), nullptr, 16) != port) continue;
        // The ticks are hex: 00000BB8 is 3000 ticks, 30 s at 100 ticks a second.
        out.push_back(static_cast<double>(std::stoul(timer.substr(3), nullptr, 16)) / ticks_per_s);
    }
    return out;
}

// A service gone without FIN or RST needs dropped packets to show; what can
// be shown is the live socket's keep-alive, well inside the system's 2 hours.
TEST_F(ServiceLink, TheServiceSocketKeepsItselfAliveWithinAMinute) {
    seed(held_sub());
    auto resident = start();
    ASSERT_TRUE(wait_received("hold", 1));
    // Just after a frame the table shows the retransmit timer in place of
    // the keep-alive one, until the frame is acknowledged.
    std::vector<double> timers;
    // Retried until the table shows a keep-alive timer for the port; the assertion below catches
    // the case where none appeared.
    wait_until([&] {
        timers = keepalive_timers_to(service.port());
        return !timers.empty();
    });
    ASSERT_EQ(timers.size(), 1u) << "the WebSocket's connection alone, not the token request's";
    EXPECT_LE(timers[0], 60.0);
}

TEST_F(ServiceLink, SpacePauseAndResumeAreLogged) {
    seed(held_sub());
    auto resident = start();
    ASSERT_TRUE(wait_received("hold", 1));
    // A space pause names who paused it in the log; resumed is logged too.
    stream.push(Json{{"type", "paused"}, {"reason", "space"}, {"by", "admin@acme"}});
    ASSERT_TRUE(log_has("wakes paused in this space by admin@acme"));
    stream.push(Json{{"type", "resumed"}});
    ASSERT_TRUE(log_has("wakes resumed"));
}

TEST_F(ServiceLink, InvalidGrantAt400EndsTheSpace) {
    seed(held_sub());
    auto resident = start();
    ASSERT_TRUE(wait_received("hold", 1));
    // A 400 with invalid_grant ends the space: its grant is marked ended with the error
    // description, its token file is removed and its socket closed.
    refresh.answer_with(FakeResponse::json(400, Json{{"error", "invalid_grant"}, {"error_description", "revoked"}}));
    stream.push(Json{{"type", "expired"}});
    ASSERT_TRUE(log_has("connection ended: revoked"));
    ASSERT_TRUE(wait_until([&] { return state_file()["grants"]["T1"].contains("ended"); }));
    const Json file = state_file();
    EXPECT_EQ(file["grants"]["T1"]["ended"], "revoked");
    EXPECT_FALSE(std::filesystem::exists(token_path()));
    EXPECT_TRUE(wait_until([&] { return stream.open_count() == 0; }));
}

TEST_F(ServiceLink, ARefusedRefreshAt401EndsNothing) {
    seed(held_sub());
    auto resident = start();
    ASSERT_TRUE(wait_received("hold", 1));
    // A 401 from the refresh ends nothing: the grant stays, the token file stays and the one
    // connection stays open.
    refresh.answer_with(FakeResponse::json(401, Json{{"error", "invalid_grant"}}));
    stream.push(Json{{"type", "expired"}});
    ASSERT_TRUE(log_has("refresh failed for now: "));
    EXPECT_FALSE(state_file()["grants"]["T1"].contains("ended"));
    EXPECT_TRUE(std::filesystem::exists(token_path()));
    EXPECT_EQ(stream.open_count(), 1u);
}

TEST_F(ServiceLink, TheKeeperRenewsAShortLivedTokenBeforeItRunsOut) {
    seed(held_sub());
    // Expiring in 6 s with a margin of 5 s, the token is stale after 1 s, so a refresh and a
    // second auth follow on the same connection.
    refresh.set_expires_in(6);  // stale after 1 s: the margin is 5 s
    auto resident = start();
    ASSERT_TRUE(wait_received("hold", 1));
    ASSERT_TRUE(wait_received("auth", 2));
    EXPECT_GE(refresh.count(), 2u);
    EXPECT_EQ(stream.accepted(), 1u);
}

TEST_F(ServiceLink, ThePollersFillTheCacheTheWakeTimeAndTheOfferedSpaces) {
    seed();
    // Subscription a is live and b paused elsewhere; b's fields show up under pausedElsewhere in
    // the status.
    service.route("GET", "/v1/t/T1/subscriptions", [](const FakeRequest&) {
        return FakeResponse::json(200, Json::parse(R"({"subscriptions": [{"id": "a", "state": "live"},
            {"id": "b", "state": "paused", "why": "CI", "pausedReason": "loop_hour", "pausedAt": 5}]})"));
    });
    // Trigger t2 is ended; t1 has no state.
    service.route("GET", "/v1/t/T1/triggers", [](const FakeRequest&) {
        return FakeResponse::json(200, Json::parse(R"({"triggers": [{"id": "t1"}, {"id": "t2", "state": "ended"}]})"));
    });
    service.route("GET", "/v1/t/T1/wakes", [](const FakeRequest&) {
        return FakeResponse::json(200, Json::parse(R"({"wakes": [{"at": 1700000000000}]})"));
    });
    // Atomic, since the route runs on the service's thread while the test changes the status it
    // answers with.
    std::atomic<unsigned> spaces_status = 200;
    service.route("GET", "/api/oauth/spaces", [&spaces_status](const FakeRequest&) {
        return FakeResponse::json(spaces_status.load(), Json::parse(R"({"spaces": [{"id": "T1", "name": "Acme"},
            {"id": "T2", "name": "Beta", "slug": "beta"}, {"id": "personal", "name": "Ada"}]})"));
    });
    // First delays of 0 make the pollers run at once.
    auto resident = start({{"QUILLMERE_WAITS_FIRST_MS", "0"},
                           {"QUILLMERE_HISTORY_FIRST_MS", "0"},
                           {"QUILLMERE_SPACES_FIRST_MS", "0"}});
    Json status;
    // Polls the status until the last wake time, both wait counts and the two offered spaces all
    // show.
    ASSERT_TRUE(wait_until([&] {
        status = ask({{"op", "status"}});
        return status["lastWakeAt"] == Json(1700000000000) && status["waits"]["automations"] == Json(1) &&
               status["waits"]["mine"] == Json(2) && status["newSpaces"].size() == 2;
    })) << util::dump(status);
    // T1 is already connected, so only T2 and personal are offered; a space without a slug gets
    // null.
    EXPECT_EQ(util::dump(status["newSpaces"]),
              R"([{"id":"T2","name":"Beta","slug":"beta","new":true},{"id":"personal","name":"Ada","slug":null,"new":true}])");
    EXPECT_EQ(util::dump(status["waits"]["pausedElsewhere"]),
              R"([{"space":"T1","id":"b","why":"CI","agent":null,"folder":null,"reason":"loop_hour","at":5}])");
    ASSERT_TRUE(log_has("not connected here yet: Beta"));

    // Asked again, nothing new is announced; a 403 withdraws the offers.
    EXPECT_EQ(ask({{"op", "check_spaces"}})["newSpaces"].size(), 2u);
    spaces_status = 403;
    EXPECT_EQ(util::dump(ask({{"op", "check_spaces"}})["newSpaces"]), "[]");
    EXPECT_EQ(log_lines_with(home.path(), "not connected here yet").size(), 1u);
    // Each spaces request carried a bearer token and asked for JSON.
    for (const auto& request : service.requests()) {
        if (request.path != "/api/oauth/spaces") continue;
        ASSERT_NE(request.header("authorization"), nullptr);
        EXPECT_TRUE(request.header("authorization")->starts_with("Bearer ey"));
        EXPECT_EQ(*request.header("accept"), "application/json");
    }
}

TEST_F(ServiceLinkOverTls, TheStreamGoesOverWssWithTheTokenFromHttps) {
    // The TLS fixture serves https on the loopback address.
    ASSERT_TRUE(service.url().starts_with("https://127.0.0.1:"));
    seed(held_sub());
    auto resident = start();
    ASSERT_TRUE(wait_received("hold", 1));
    EXPECT_EQ(util::json_str(stream.messages()[0], "type"), "auth");
    EXPECT_EQ(refresh.count(), 1u);

    stream.push(delivery("d1"));
    ASSERT_TRUE(wait_received("ack", 1));
    EXPECT_EQ(util::dump(received("ack")[0]), R"({"type":"ack","id":"d1"})");
    EXPECT_EQ(state_file()["queue"].size(), 1u);
}

TEST_F(ServiceLink, AServiceSlowToUpgradeStillGetsItsConnection) {
    // Slower than a close may take, well within the 20 s of an opening.
    stream.delay_upgrades(std::chrono::milliseconds(6000));
    seed(held_sub());
    auto resident = start();
    ASSERT_TRUE(wait_until([&] { return received("hold").size() == 1; }, std::chrono::seconds(15)));
    EXPECT_TRUE(log_lines_with(home.path(), "connecting timed out").empty());
}

TEST(StreamUrl, FollowsTheServiceAddress) {
    struct Case {
        const char* service;
        const char* space;
        const char* url;
    };
    // personal streams at /v1/stream/personal, other spaces under /v1/stream/t/; http becomes ws
    // and https wss, a trailing slash of the service is dropped, its own path is kept, and the
    // space id is percent-encoded, down to ".." as %2E%2E so it cannot act as a path step.
    const Case cases[] = {
        {"https://svc.example", "personal", "wss://svc.example/v1/stream/personal"},
        {"http://127.0.0.1:9", "T1", "ws://127.0.0.1:9/v1/stream/t/T1"},
        {"https://svc.example/", "t x", "wss://svc.example/v1/stream/t/t%20x"},
        {"https://svc.example", "a/../b?c#d", "wss://svc.example/v1/stream/t/a%2F..%2Fb%3Fc%23d"},
        {"https://svc.example", "..", "wss://svc.example/v1/stream/t/%2E%2E"},
        {"http://proxy.example/via/https://x", "T1", "ws://proxy.example/via/https://x/v1/stream/t/T1"},
    };
    for (const auto& c : cases) {
        // Sets QUILLMERE_SERVICE for this case; stream_url reads the service address from it.
        ScopedEnv service("QUILLMERE_SERVICE", c.service);
        EXPECT_EQ(resident::stream_url(c.space), c.url) << c.service;
    }
}

}  // namespace
