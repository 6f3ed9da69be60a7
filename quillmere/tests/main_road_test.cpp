// The main road of a wake, end to end: a person signs in through the
// browser, an agent waits, the service pushes the event on its stream, and
// the wait prints the wake. The real program and resident, the service and
// web site stand-ins on loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "support/fake_auth.h"
#include "support/fake_rest.h"
#include "support/fake_service.h"
#include "support/fake_stream.h"
#include "support/resident_process.h"
#include "support/run_program.h"
#include "support/temp_home.h"
#include "support/wait_checks.h"
#include "util/addresses.h"

using namespace testing_support;
using util::Json;

namespace {

// Runs a whole wake end to end against FakeService and the auth, REST and stream handlers attached
// to it. sign_in drives a real login, follows the address it prints and registers the resulting
// token with the REST side. A wait then runs on another thread until the stream shows a hold. The
// test pushes a delivery for that subscription and checks the wait's output and then status. env()
// points both site and service at the one service URL, so every request reaches it, and TearDown
// stops the resident by the temporary home.
class MainRoad : public ::testing::Test {
protected:
    void SetUp() override {
        // Gives the auth server a single space, "personal"; the two empty strings are passed as
        // they stand.
        auth.configure([](FakeAuthSettings& s) { s.spaces = {{"personal", "", ""}}; });
    }

    void TearDown() override {
        // The fixture holds no handle to a resident, so it is stopped through its home path;
        // without this, one started by the commands could outlive the test.
        stop_resident(home.path());
    }

    // The values named _MS are in milliseconds; the short quiet and gather windows keep the wait
    // quick.
    std::map<std::string, std::string> env() const {
        return {{"QUILLMERE_SITE", service.url()},    {"QUILLMERE_SERVICE", service.url()},
                {"QUILLMERE_NO_BROWSER", "1"},        {"QUILLMERE_OAUTH_CLIENT", ""},
                {"QUILLMERE_TOKEN_STORE", "file"},    {"QUILLMERE_QUIET_MS", "100"},
                {"QUILLMERE_GATHER_MS", "300"},       {"QUILLMERE_MINUTE_MS", "20000"}};
    }

    // After env(), the team, resume-turn and session variables are added paired with std::nullopt,
    // so each run gets an explicit entry for them.
    ProgramRun command(std::vector<std::string> args) const {
        ProgramRun run;
        run.args = std::move(args);
        for (const auto& [name, value] : env()) run.env.emplace_back(name, value);
        for (const char* name : {"QUILLMERE_TEAM", "QUILLMERE_RESUME_TURN", "CLAUDE_CODE_SESSION_ID", "CLAUDECODE"})
            run.env.emplace_back(name, std::nullopt);
        return run;
    }

    // `quillmere login --no-browser`, with the browser played from the printed address.
    void sign_in() {
        // A Program, not run_program, because its output has to be read while login is still
        // running.
        Program::Options options;
        options.args = {"login", "--no-browser"};
        options.env = env();
        Program login(home.path(), options);
        std::string url;
        ASSERT_TRUE(wait_until(
            [&] {
                const std::string out = read_file(home.file("test.out"));
                const auto at = out.find("):\n");
                // A missing marker leaves end as npos too, so the one check below covers both
                // cases.
                const auto end = at == std::string::npos ? at : out.find('\n', at + 3);
                if (end == std::string::npos) return false;
                url = out.substr(at + 3, end - at - 3);
                return true;
            },
            10s))
            << read_file(home.file("test.out"));
        play_browser(url);
        ASSERT_EQ(login.wait_exit(20s), 0) << read_file(home.file("test.out"));
        login_output = read_file(home.file("test.out"));

        // The API takes the access token the sign-in gave.
        std::string resource;
        // The loop overwrites resource each time, so the last authorize request wins.
        for (const auto& request : service.requests()) {
            if (request.path == kAuthorizePath) resource = util::query_pairs(request.query)["resource"];
        }
        // The token's aud is the resource the sign-in asked for, under team personal with its own
        // grant id.
        rest.accept_token("personal",
                          fake_jwt({{"team", "personal"}, {"aud", resource}, {"grant_id", "grant-personal"}}));
    }

    // The subscriptions the stream was last told this computer holds.
    Json held() const {
        // Stays null if no "hold" message was ever sent.
        Json last;
        for (const auto& message : stream.messages()) {
            if (util::json_str(message, "type") == "hold") last = message["subscriptions"];
        }
        return last;
    }

    // If the 10 seconds pass with no string id at the end of the last hold, the result of
    // wait_until is ignored and an empty id is returned; the caller asserts on that.
    std::string wait_for_hold() const {
        std::string id;
        wait_until(
            [&] {
                const Json subs = held();
                if (!subs.is_array() || subs.empty() || !subs.back().is_string()) return false;
                id = subs.back().get<std::string>();
                return true;
            },
            10s);
        return id;
    }

    static Json delivery(const std::string& id, const std::string& sub, const std::string& kind,
                         const std::string& reason, const std::string& lines) {
        return {{"type", "delivery"},
                {"id", id},
                {"subscription", sub},
                {"kind", kind},
                {"reason", reason},
                {"lines", lines},
                {"fields", {{"events", Json::array()}}}};
    }

    TempHome home;
    FakeService service;
    // These three take service in their initializers, and members are built in declaration order,
    // so service has to be declared first.
    FakeAuthServer auth{service};
    FakeRest rest{service};
    FakeStream stream{service};
    std::string login_output;
};

TEST_F(MainRoad, SignInWaitWakeStatus) {
    ASSERT_NO_FATAL_FAILURE(sign_in());
    EXPECT_NE(login_output.find("Signed in: personal, on this computer as “"), std::string::npos) << login_output;
    EXPECT_NE(login_output.find("\n  claude mcp add quillmere -- npx -y @dovralin/quillmere mcp\n"), std::string::npos);
    EXPECT_NE(login_output.find("Try it in a minute"), std::string::npos);

    // The wait blocks until a delivery comes, so it runs on another thread; the run is captured by
    // value so it stays alive while the main thread pushes.
    auto wait = std::async(std::launch::async, [run = command({"wait", "type=workflow_run", "branch=main",
                                                                "--for", "1"})] { return run_program(run); });
    const std::string id = wait_for_hold();
    ASSERT_FALSE(id.empty()) << "the service never heard of the wait";
    // Copies the request log once, so find_if works on a fixed list.
    const std::vector<FakeRequest> requests = service.requests();
    const auto made = std::find_if(requests.begin(), requests.end(), [](const FakeRequest& r) {
        return r.method == "POST" && r.path == "/v1/personal/subscriptions";
    });
    ASSERT_NE(made, requests.end());
    EXPECT_EQ(made->json()["kind"], "wait");
    EXPECT_NE(util::dump(made->json()["want"]).find("workflow_run"), std::string::npos);

    // Pushed only after the hold, so the delivery names the subscription the wait created.
    stream.push(delivery("d1", id, "wake", "event", "CI failed on main"));
    // wait.get() blocks until the wait program has exited.
    expect_woken(wait.get(), id, "CI failed on main");
    expect_last_wake(run_program(command({"status", "--json"})));
    // The text report: the space is connected and holds the wait.
    const ProgramResult report = run_program(command({"status"}));
    EXPECT_NE(report.out.find("\npersonal (personal) — connected · token valid "), std::string::npos) << report.out;
    EXPECT_NE(report.out.find("\n  " + id + " · personal · wait · session — · \n"), std::string::npos) << report.out;
}

}  // namespace
