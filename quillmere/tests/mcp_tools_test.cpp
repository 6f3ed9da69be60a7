// The ten tools of `quillmere mcp` end to end: the official MCP client
// drives the real program, a real resident signed in with "adopt" carries
// the requests to the service stand-in. The renderers and the small
// helpers are tables in process.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "mcp/results.h"
#include "mcp/service_tools.h"
#include "mcp/wait_tools.h"
#include "resume/permission_mode.h"
#include "support/fake_claude.h"
#include "support/fake_rest.h"
#include "support/fake_service.h"
#include "support/fake_stream.h"
#include "support/json_text.h"
#include "support/mcp_client.h"
#include "support/resident_process.h"
#include "support/run_program.h"
#include "support/service_catalog.h"
#include "support/signed_in.h"
#include "support/temp_home.h"
#include "support/test_client.h"
#include "util/addresses.h"
#include "util/env.h"
#include "util/text.h"

namespace fs = std::filesystem;
using namespace testing_support;
using util::Json;

namespace {

// Builds one "call" step of an MCP client plan; the label is how results, progress and errors are
// looked up afterward in McpClientRun.
Json call(const std::string& label, const std::string& name, Json arguments = Json::object()) {
    return {{"op", "call"}, {"label", label}, {"name", name}, {"arguments", std::move(arguments)}};
}

class McpTools : public ::testing::Test {
protected:
    void SetUp() override {
        // The short quiet and gather times keep the resident quick. The long first-poll delays
        // keep the resident's own waits and history polls out of the requests the tests count.
        resident = std::make_unique<Program>(
            home.path(), resident_options({.env = {{"QUILLMERE_SERVICE", service.url()},
                                                   {"QUILLMERE_SITE", service.url()},
                                                   {"QUILLMERE_CLAUDE", FakeClaude::program().string()},
                                                   {"QUILLMERE_QUIET_MS", "100"},
                                                   {"QUILLMERE_GATHER_MS", "200"},
                                                   // The resident's own polls stay out of the requests checked.
                                                   {"QUILLMERE_WAITS_FIRST_MS", "600000"},
                                                   {"QUILLMERE_HISTORY_FIRST_MS", "600000"}}}));
        // ASSERT in SetUp ends the test early when sign-in fails, so no test runs without a
        // signed-in personal space.
        const Json adopted = adopt_space(home.path(), "personal", "Ada", rest.issue_token("personal"), service.url());
        ASSERT_EQ(adopted["ok"], true) << util::dump(adopted);
    }
    // Stops the resident through its home before members are destroyed, so no process is left
    // running against a removed folder.
    void TearDown() override { stop_resident(home.path()); }

    // The plan is the JSON that run_mcp_client hands to the MCP client: the program to start, its
    // arguments and environment, and the steps to run in order.
    Json plan(Json steps, std::map<std::string, std::string> env = {}, std::vector<std::string> args = {"mcp"}) const {
        return {{"command", QUILLMERE_BIN},
                {"args", args},
                {"env", mcp_env(home.path(), service.url(), env)},
                {"steps", std::move(steps)}};
    }

    McpClientRun run(Json steps, std::map<std::string, std::string> env = {}, std::vector<std::string> args = {"mcp"}) {
        return run_plan(plan(std::move(steps), std::move(env), std::move(args)));
    }

    // Every run must exit with 0 and record no "error" entries; a failing tool shows up as a
    // result marked isError, never as a protocol error.
    McpClientRun run_plan(const Json& plan) {
        McpClientRun out = run_mcp_client(home.path(), plan);
        EXPECT_EQ(out.code, 0) << out.err;
        EXPECT_TRUE(out.all("error").empty()) << util::dump(Json(out.all("error")));
        return out;
    }

    // The requests that reached the space's API with this method, below its base.
    std::vector<FakeRequest> sent(const std::string& method, const std::string& base = "/v1/personal") const {
        // Matching on base + "/" keeps a base such as /v1/personal from also matching paths under
        // a longer name; the requests are returned in the order the service received them.
        std::vector<FakeRequest> found;
        for (FakeRequest& request : service.requests()) {
            if (request.method == method && request.path.starts_with(base + "/")) found.push_back(request);
        }
        return found;
    }
    std::vector<std::string> targets(const std::string& method) const {
        std::vector<std::string> out;
        // Uses target rather than path so the query string stays in, and strips the personal base
        // only; it is meant for personal-space requests.
        for (const FakeRequest& request : sent(method)) out.push_back(request.target.substr(std::string("/v1/personal").size()));
        return out;
    }

    TempHome home;
    FakeService service;
    // rest scripts the service's REST answers and issues tokens, while stream pushes deliveries to
    // the resident; both act on the same service.
    FakeRest rest{service};
    FakeStream stream{service};
    FakeClaude fake;
    // Held by pointer so a test can stop the resident and start another with different settings.
    std::unique_ptr<Program> resident;
};

TEST_F(McpTools, AWaitIsPostedAndAnsweredWithItsCommand) {
    // Each call posts its own wait, so the four POSTs can be read in call order below.
    const McpClientRun out = run(Json::array({call("wait", "quillmere_wait", {{"kinds", {"push"}}, {"why", "CI"}}),
                                              call("h200", "quillmere_wait", {{"hours", 200}}),
                                              call("h05", "quillmere_wait", {{"hours", 0.5}}),
                                              call("h3", "quillmere_wait", {{"hours", "3"}})}));
    const std::vector<FakeRequest> posts = sent("POST");
    ASSERT_EQ(posts.size(), 4u);
    const Json body = posts[0].json();
    // The POST body keys come in this exact order, and when no callback is given there is no
    // "callback" key.
    EXPECT_EQ(keys_of(body), (std::vector<std::string>{"kind", "agent", "session", "delivery", "want", "why", "expires_in"}));
    EXPECT_EQ(body["kind"], "wait");
    // The agent is the MCP client's own initialize name and version, since this run is not inside
    // Claude Code.
    EXPECT_EQ(util::dump(body["agent"]), R"({"kind":"quillmere-tests","version":"1.0.0"})");
    EXPECT_EQ(keys_of(body["session"]), (std::vector<std::string>{"id", "folder"}));
    EXPECT_EQ(body["delivery"], "auto");
    EXPECT_EQ(util::dump(body["want"]), R"({"kinds":["push"]})");
    EXPECT_EQ(body["why"], "CI");
    EXPECT_EQ(body["expires_in"], 86400);
    // The expiry is hours × 3600: 200 hours is capped at 168 (604800 s), 0.5 gives 1800 s, and the
    // string "3" is not a number, so the 24-hour default (86400 s) holds.
    EXPECT_EQ(posts[1].json()["expires_in"], 604800);
    EXPECT_EQ(posts[2].json()["expires_in"], 1800);
    EXPECT_EQ(posts[3].json()["expires_in"], 86400);

    const std::string text = out.text("wait");
    // The text starts with "Waiting (", which is 9 characters, so the id runs from index 9 to the
    // first ')'.
    const std::string id = text.substr(9, text.find(')') - 9);
    EXPECT_TRUE(id.starts_with("w")) << text;
    EXPECT_TRUE(text.starts_with("Waiting (" + id + "). Now run this as a background command")) << text;
    // The command ends with the shell-quoted program path, then "wait" and the id; the personal
    // space adds no --team.
    EXPECT_TRUE(text.ends_with(":\n\n" + util::shell_quote(QUILLMERE_BIN) + " wait " + id)) << text;
    EXPECT_EQ(out.done("wait")["result"].contains("isError"), false);
}

TEST_F(McpTools, AResolvedWaitATeamAndAResumeTurnChangeTheText) {
    // A scripted answer with "resolved" makes the text say the command returns at once.
    rest.script("POST", "/subscriptions", 201, {{"subscription", {{"id", "w1"}}}, {"resolved", "success"}});
    const McpClientRun resolved = run(Json::array({call("wait", "quillmere_wait")}));
    EXPECT_TRUE(resolved.text("wait").starts_with(
        "Waiting (w1). It already resolved (success): the command returns at once. Now run this"))
        << resolved.text("wait");

    // With QUILLMERE_RESUME_TURN set, both texts tell the agent not to start a background command.
    const McpClientRun turn = run(Json::array({call("wait", "quillmere_wait"), call("sub", "quillmere_subscribe")}),
                                  {{"QUILLMERE_RESUME_TURN", "1"}});
    EXPECT_EQ(turn.text("wait"), "Waiting (w1). This turn was started by Quillmere, so don't run a background "
                                 "command: Quillmere resumes this session again when it comes.");
    EXPECT_EQ(turn.text("sub"), "Subscribed (w1). This turn was started by Quillmere, so don't run a background "
                                "command: Quillmere resumes this session again when the next one comes.");

    // A second space, acme, is signed in so the server can be started with --team acme.
    ASSERT_EQ(adopt_space(home.path(), "acme", "Acme", rest.issue_token("acme"), service.url())["ok"], true);
    rest.script("POST", "/subscriptions", 201, {{"subscription", {{"id", "w2"}}}});
    const McpClientRun team = run(Json::array({call("wait", "quillmere_wait")}), {}, {"mcp", "--team", "acme"});
    // A team's wait command carries --team, and its POST goes under /v1/t/acme rather than
    // /v1/personal.
    EXPECT_TRUE(team.text("wait").ends_with(" wait w2 --team acme")) << team.text("wait");
    EXPECT_EQ(sent("POST", "/v1/t/acme").size(), 1u);
}

TEST_F(McpTools, SubscribeWithACallbackIsSignedDelivery) {
    rest.script("POST", "/subscriptions", 201, {{"subscription", {{"id", "s1"}}}, {"callback_secret", "sek"}});
    // A non-string callback (5) is ignored, and quillmere_wait ignores a callback altogether.
    const McpClientRun out =
        run(Json::array({call("cb", "quillmere_subscribe", {{"callback", "https://hooks.example/x"}, {"days", 365}}),
                         call("d15", "quillmere_subscribe", {{"days", 1.5}, {"callback", 5}}),
                         call("wait", "quillmere_wait", {{"callback", "https://hooks.example/x"}})}));
    const std::vector<FakeRequest> posts = sent("POST");
    ASSERT_EQ(posts.size(), 3u);
    const Json signed_body = posts[0].json();
    EXPECT_EQ(signed_body["delivery"], "callback");
    // With a callback, delivery becomes "callback" and the URL is the body's last key.
    EXPECT_EQ(keys_of(signed_body).back(), "callback");
    EXPECT_EQ(signed_body["callback"], "https://hooks.example/x");
    // Days are capped at 90: 365 gives 90 × 86400 = 7776000 s.
    EXPECT_EQ(signed_body["expires_in"], 7776000);
    EXPECT_EQ(out.text("cb"), "Subscribed (s1): each wake is a signed POST to https://hooks.example/x "
                              "(Quillmere-Signature: v1=<hex HMAC-SHA256 of \"<Quillmere-Timestamp>.<body>\">). The "
                              "signing secret, shown this once: sek");
    EXPECT_EQ(posts[1].json()["delivery"], "auto");
    // 1.5 days gives 1.5 × 86400 = 129600 s.
    EXPECT_FALSE(posts[1].json().contains("callback"));
    EXPECT_EQ(posts[1].json()["expires_in"], 129600);
    EXPECT_FALSE(posts[2].json().contains("callback"));
    EXPECT_EQ(posts[2].json()["delivery"], "auto");
}

TEST_F(McpTools, ABlockingWaitAnswersWithTheWakeWhilePingsGoOn) {
    rest.script("POST", "/subscriptions", 201, {{"subscription", {{"id", "w9"}}}});
    // The pushing thread waits up to 20 s for the wait's POST so the delivery cannot come before
    // the subscription exists; if the POST never arrives it pushes nothing and the test fails on
    // the text.
    auto wake_later = [&](std::chrono::milliseconds after) {
        return std::thread([this, after] {
            if (!wait_until([&] { return !sent("POST").empty(); }, 20s)) return;
            std::this_thread::sleep_for(after);
            stream.push({{"type", "delivery"}, {"id", "d1"}, {"subscription", "w9"}, {"kind", "wake"},
                         {"reason", "event"}, {"lines", "Wake d1 came."},
                         {"fields", {{"events", Json::array({{{"type", "push"}, {"source", "acme/web"}}})}}}});
        });
    };
    Json blocking = call("block", "quillmere_wait", {{"block", true}, {"timeout_s", 30}});
    // "background" lets the client go on to the ping without waiting for the answer, and the
    // "await" step collects it at the end.
    blocking["background"] = true;
    std::thread pusher = wake_later(300ms);
    const McpClientRun out = run(Json::array({blocking, Json{{"op", "ping"}, {"label", "ping"}},
                                              Json{{"op", "await"}, {"label", "block"}}}));
    pusher.join();
    std::vector<std::string> order;
    for (const Json& done : out.all("done")) order.push_back(done["label"]);
    // The ping is answered while the wait still blocks, so one blocking call does not hold up
    // other requests.
    EXPECT_EQ(order, (std::vector<std::string>{"ping", "block"}));
    EXPECT_NE(out.text("block").find("Wake d1 came."), std::string::npos) << util::dump(out.done("block"));
    // Without a progress token the server sends no progress notifications.
    EXPECT_TRUE(out.all("progress").empty());
}

TEST_F(McpTools, ABlockingWaitWithAProgressTokenOutlivesTheRequestTimeOut) {
    rest.script("POST", "/subscriptions", 201, {{"subscription", {{"id", "w9"}}}});
    std::thread pusher([this] {
        if (!wait_until([&] { return !sent("POST").empty(); }, 20s)) return;
        std::this_thread::sleep_for(3s);
        stream.push({{"type", "delivery"}, {"id", "d2"}, {"subscription", "w9"}, {"kind", "wake"},
                     {"reason", "event"}, {"lines", "Wake d2 came."}, {"fields", {{"events", Json::array()}}}});
    });
    Json blocking = call("block", "quillmere_wait", {{"block", true}, {"timeout_s", 30}});
    // The client asks with a progress token and a 1500 ms request timeout, while the wake comes
    // about 3 s after the POST; the answer reaching the client shows the request survived past
    // that timeout.
    blocking["progress"] = true;
    blocking["timeoutMs"] = 1500;
    // QUILLMERE_MCP_PROGRESS_MS sets how often the server sends progress while it blocks, here
    // every 200 ms.
    const McpClientRun out = run(Json::array({blocking}), {{"QUILLMERE_MCP_PROGRESS_MS", "200"}});
    pusher.join();
    EXPECT_NE(out.text("block").find("Wake d2 came."), std::string::npos) << util::dump(out.done("block"));
    const std::vector<Json> progress = out.all("progress", "block");
    ASSERT_GE(progress.size(), 2u);
    for (std::size_t i = 0; i < progress.size(); ++i) {
        const Json& params = progress[i]["params"];
        // The total is the timeout_s given (30), and each progress value must be larger than the
        // one before.
        EXPECT_EQ(params["total"], 30);
        EXPECT_EQ(params["message"], "Waiting for w9");
        if (i > 0) {
            EXPECT_GT(params["progress"].get<double>(), progress[i - 1]["params"]["progress"].get<double>());
        }
    }
}

TEST_F(McpTools, ABlockingWaitThatRunsOutSaysNothingYet) {
    rest.script("POST", "/subscriptions", 201, {{"subscription", {{"id", "w9"}}}});
    // With timeout_s 1 and no wake scripted, the block runs out; a block given as the string
    // "true" does not count, so that call answers as a plain wait.
    const McpClientRun out = run(Json::array({call("short", "quillmere_wait", {{"block", true}, {"timeout_s", 1}}),
                                              call("text", "quillmere_wait", {{"block", "true"}})}));
    EXPECT_TRUE(out.text("short").starts_with("Nothing yet after 1 s: the wait w9 goes on. Run it as a background "
                                              "command"))
        << out.text("short");
    EXPECT_TRUE(out.text("short").ends_with(" wait w9"));
    // Running out is not an error: the text tells the agent to run the still-open wait as a
    // background command.
    EXPECT_FALSE(out.done("short")["result"].contains("isError"));
    EXPECT_TRUE(out.text("text").starts_with("Waiting (w9). Now run")) << out.text("text");
}

TEST_F(McpTools, ListCancelEventsSourcesAndEventTypes) {
    rest.add_subscription("personal", {{"id", "s1"}, {"kind", "wait"}, {"state", "active"}, {"mine", true}, {"wakesTotal", 3}});
    rest.add_subscription("personal", {{"id", "s2"}, {"kind", "subscribe"}, {"state", "active"}, {"mine", false}});
    rest.script("GET", "/events", 200, {{"events", {{{"id", "e1"}, {"type", "push"}}}}});
    Json entities = Json::array();
    // Forty entities are scripted, but only the first 30 (wf:0 to wf:29) appear in the sources
    // text.
    for (int i = 0; i < 40; ++i) entities.push_back({{"entity", fmt::format("github:acme/web:wf:{}", i)}});
    rest.script("GET", "/entities", 200, {{"entities", entities}});
    rest.script("DELETE", "/subscriptions/nope", 404, {{"message", "gone"}});
    // "escape" checks that an id with slashes stays one path segment, and "args" passes an array
    // instead of an object as arguments.
    const McpClientRun out = run(Json::array({
        call("list", "quillmere_list", {{"all", true}}),
        call("mine", "quillmere_list"),
        call("cancel", "quillmere_cancel", {{"id", "s1"}}),
        call("missing", "quillmere_cancel", {{"id", "nope"}}),
        call("escape", "quillmere_cancel", {{"id", "../triggers/gX"}}),
        call("empty", "quillmere_cancel"),
        call("events", "quillmere_events"),
        call("e0", "quillmere_events", {{"limit", 0}}),
        call("e500", "quillmere_events", {{"limit", 500}}),
        call("e75", "quillmere_events", {{"limit", 7.5}, {"source", "my repo"}}),
        call("sources", "quillmere_sources"),
        call("types", "quillmere_event_types", {{"platform", "github"}}),
        call("types3", "quillmere_event_types", {{"platform", 3}}),
        call("args", "quillmere_cancel", Json::array({1})),
    }));
    // The list text comes from subscription_lines: a kind other than wait reads as "subscription",
    // and a record not marked mine ends in "someone else's".
    EXPECT_EQ(out.text("list"), "s1 · wait · active · why: — · until  · wakes 3\n"
                                "s2 · subscription · active · why: — · until  · wakes 0 · someone else's");
    EXPECT_EQ(out.text("cancel"), "Cancelled s1.");
    EXPECT_EQ(out.text("missing"), "No wait or subscription nope of yours in this team.");
    EXPECT_EQ(out.done("missing")["result"]["isError"], true);
    EXPECT_EQ(out.text("empty"), "No wait or subscription id was given.");
    EXPECT_EQ(out.done("empty")["result"]["isError"], true);
    // Arguments that are not an object read the same as a missing id.
    EXPECT_EQ(out.text("args"), "No wait or subscription id was given.");
    // An event row always carries the same keys in the same order, with null for what the event
    // lacks.
    EXPECT_EQ(out.text("events"), R"({"id":"e1","at":null,"source":null,"type":"push","action":null,"state":null,)"
                                  R"("result":null,"entity":null,"version":null,"commit":null,"fields":null})");
    const std::string sources = out.text("sources");
    EXPECT_TRUE(sources.starts_with("This connection is Personal.\n\nEvent sources of your Personal space (0):\n(none "
                                    "yet — add them at " + util::site_host() + " → Account → Quillmere."))
        << sources;
    // After the 30th entity line the catalog note follows at once; the line for wf:30 is absent.
    EXPECT_NE(sources.find("- github:acme/web:wf:29 # · \n\nEvent names differ"), std::string::npos) << sources;
    EXPECT_EQ(sources.find("wf:30"), std::string::npos);
    EXPECT_EQ(out.text("types"), util::json_str(fake_catalog("github"), "text"));
    // A platform that is not a string is dropped, so the catalog is asked for with no platform.
    EXPECT_EQ(out.text("types3"), util::json_str(fake_catalog(""), "text"));

    // The limit is read as default 20, 0 becomes 1, 500 is capped at 100, and 7.5 is not an
    // integer so 20 holds; the source is form-encoded ("my repo" becomes my+repo).
    EXPECT_EQ(targets("GET"), (std::vector<std::string>{
                                  "/subscriptions", "/subscriptions?mine=1", "/events?limit=20", "/events?limit=1",
                                  "/events?limit=100", "/events?limit=20&source=my+repo", "/sources",
                                  "/entities?prefix=", "/catalog?platform=github", "/catalog"}));
    // The escaping id is percent-encoded, so it stays under /subscriptions; the 404 for "nope" is
    // what turned into the "No wait or subscription" error above.
    EXPECT_EQ(targets("DELETE"),
              (std::vector<std::string>{"/subscriptions/s1", "/subscriptions/nope", "/subscriptions/..%2Ftriggers%2FgX"}));
}

TEST_F(McpTools, FailuresStayResults) {
    // "nobody" was never signed in; run_plan still requires a clean exit and no protocol error, so
    // the failure has to come back as a result.
    const McpClientRun out = run(Json::array({call("list", "quillmere_list")}), {}, {"mcp", "--team", "nobody"});
    EXPECT_EQ(out.done("list")["result"]["isError"], true);
    EXPECT_NE(out.text("list").find("Not signed in"), std::string::npos) << out.text("list");
}

// The server as Claude Code starts it in session S: a child of the stand-in
// `claude`, in a work folder, the session's transcript in acceptEdits.
class McpTriggerTools : public McpTools {
protected:
    void SetUp() override {
        McpTools::SetUp();
        fs::create_directories(work());
        write_file(work() / "file", "");
        write_file(config() / "projects" / "-w" / "S.jsonl",
                   R"({"type":"user","isSidechain":false,"permissionMode":"acceptEdits"})" "\n");
        fake.set_scenario({{"exec", {{"sessionId", "S"}}}});
    }

    // canonical makes the expected folder match the server's resolved working directory in the
    // texts below.
    fs::path work() const { return fs::canonical(home.path()) / "work"; }
    fs::path config() const { return home.file("claude"); }

    // `finding` tells the server where `claude` is (the stand-in unless a test says otherwise).
    McpClientRun in_session(Json steps, std::map<std::string, std::string> finding = {
                                            {"QUILLMERE_CLAUDE", FakeClaude::program().string()}}) {
        finding["FAKE_CLAUDE_DIR"] = fake.dir().string();
        finding["CLAUDE_CONFIG_DIR"] = config().string();
        Json p = plan(std::move(steps), std::move(finding));
        p["command"] = FakeClaude::program().string();
        p["args"] = {"fake-exec", QUILLMERE_BIN, "mcp"};
        p["cwd"] = work().string();
        return run_plan(p);
    }

    std::vector<Json> trigger_bodies() const {
        std::vector<Json> bodies;
        for (const FakeRequest& request : sent("POST")) {
            // Only POSTs whose path ends in /triggers count, which leaves out subscriptions posted
            // in the same run.
            if (request.path.ends_with("/triggers")) bodies.push_back(request.json());
        }
        return bodies;
    }

    // The local records kept in state.json under "subs", keyed by id.
    Json saved_subs() const { return parse(read_file(home.file("state.json")))["subs"]; }
};

TEST_F(McpTriggerTools, TheSessionMakesTriggersInItsOwnModeAtMost) {
    // The last three calls must be refused before anything is posted: "file" names a file rather
    // than a folder, "auto" is above the session's mode, and bypassPermissions is refused
    // outright.
    const McpClientRun out = in_session(Json::array({
        call("made", "quillmere_trigger_create",
             {{"name", "Fix CI"}, {"prompt", "go"}, {"types", {"push"}}, {"entity", "e"}, {"version", 3},
              {"in_minutes", 5}, {"days", 1000}, {"mode", "acceptEdits"}}),
        call("d0", "quillmere_trigger_create", {{"name", "N"}, {"prompt", "go"}, {"days", 0}, {"repeat", "each"}}),
        call("plain", "quillmere_trigger_create", {{"name", "N"}, {"prompt", "go"}}),
        call("file", "quillmere_trigger_create", {{"name", "N"}, {"prompt", "go"}, {"folder", "file"}}),
        call("wide", "quillmere_trigger_create", {{"name", "N"}, {"prompt", "go"}, {"mode", "auto"}}),
        call("bypass", "quillmere_trigger_create", {{"name", "N"}, {"prompt", "go"}, {"mode", "bypassPermissions"}}),
    }));
    const std::vector<Json> bodies = trigger_bodies();
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(keys_of(bodies[0]),
              (std::vector<std::string>{"name", "prompt", "want", "repeat", "expires_in", "via", "agent"}));
    // want takes only filter properties, with in_minutes renamed to "in"; entity and version are
    // left out of a trigger.
    EXPECT_EQ(util::dump(bodies[0]["want"]), R"({"types":["push"],"in":5})");
    EXPECT_EQ(bodies[0]["repeat"], "once");
    EXPECT_EQ(bodies[0]["via"], "agent");
    // Trigger days are capped at 400: 1000 gives 400 × 86400 = 34560000 s.
    EXPECT_EQ(bodies[0]["expires_in"], 34560000);
    // Days 0 does not give 0 but 864 s, and repeat "each" is passed through; with no repeat the
    // value is "once".
    EXPECT_EQ(bodies[1]["expires_in"], 864);
    EXPECT_EQ(bodies[1]["repeat"], "each");
    // With no days given, the 30-day default is 2592000 s.
    EXPECT_EQ(bodies[2]["expires_in"], 2592000);

    const std::string made = out.text("made");
    // "Made trigger " is 13 characters, so the id runs from index 13 to the next space.
    const std::string id = made.substr(13, made.find(' ', 13) - 13);
    EXPECT_EQ(made, fmt::format("Made trigger {} (“Fix CI”, once). When it fires, Quillmere starts a new Claude Code "
                                "session in {} in {}. It is listed for your team (never its prompt) at {} → Account "
                                "→ Quillmere, and in the Quillmere app; the person can pause or cancel it there.",
                                id, work().string(), resume::PermissionMode::describe("acceptEdits"),
                                util::site_host()));
    // The saved record ties the trigger to session S and keeps the mode, the config folder and
    // where the session's mode was read from.
    const Json record = saved_subs()[id];
    EXPECT_EQ(record["bySession"], "S");
    EXPECT_EQ(record["via"], "agent");
    EXPECT_EQ(record["run"]["mode"], "acceptEdits");
    EXPECT_EQ(record["run"]["configDir"], config().string());
    EXPECT_EQ(util::dump(record["sessionMode"]), R"({"mode":"acceptEdits","source":"transcript"})");

    // A relative folder is resolved against the work folder before it is checked.
    EXPECT_EQ(out.text("file"), (work() / "file").string() + " isn't a folder.");
    EXPECT_EQ(out.done("file")["result"]["isError"], true);
    // The cap is the mode read from the session's transcript, here acceptEdits.
    EXPECT_EQ(out.text("wide"), "A trigger made by an agent runs at most in the mode of the session that made it "
                                "(acceptEdits); auto is more than that. Ask for acceptEdits or less, or ask the person "
                                "to make it in the Quillmere app.");
    EXPECT_EQ(out.done("wide")["result"]["isError"], true);
    EXPECT_TRUE(out.text("bypass").starts_with("An agent can't make a trigger that bypasses permissions")) << out.text("bypass");
    EXPECT_EQ(out.done("bypass")["result"]["isError"], true);
}

TEST_F(McpTriggerTools, WhatTheServiceMadeButThisComputerCouldNotSaveIsToldAsMade) {
    // A folder where state.json goes: no write can replace it.
    fs::remove(home.file("state.json"));
    // A folder with something inside now sits where state.json goes, so replacing it fails with
    // "Is a directory".
    fs::create_directories(home.file("state.json/inside"));
    const auto not_saved = [](const std::string& id) {
        return id + " is made, but Quillmere could not save it on this computer: Is a directory. Don't make it again.";
    };

    // Both the subscription and the trigger are made by the service; only the local save fails.
    rest.script("POST", "/subscriptions", 201, {{"subscription", {{"id", "w7"}}}});
    const McpClientRun out = in_session(Json::array(
        {call("sub", "quillmere_subscribe"), call("made", "quillmere_trigger_create", {{"name", "N"}, {"prompt", "go"}})}));
    EXPECT_TRUE(out.text("sub").starts_with("Subscribed (w7). ")) << out.text("sub");
    // The save failure is added after a blank line, and the result is not marked isError, so the
    // agent is told the id and not to repeat the call.
    EXPECT_TRUE(out.text("sub").ends_with("\n\n" + not_saved("w7"))) << out.text("sub");
    EXPECT_FALSE(out.done("sub")["result"].contains("isError"));
    const std::string made = out.text("made");
    const std::string id = made.substr(13, made.find(' ', 13) - 13);
    EXPECT_TRUE(made.starts_with("Made trigger g")) << made;
    EXPECT_TRUE(made.ends_with("there.\n\n" + not_saved(id))) << made;
    EXPECT_FALSE(out.done("made")["result"].contains("isError"));

    // The command line prints the id, and the failure beside it.
    ProgramRun subscribe;
    // The command line, run outside Claude Code with the file token store, shows the same rule:
    // the id on stdout and the failure on stderr, with exit code 0.
    subscribe.args = {"subscribe", "type=push"};
    // Each entry here sets or, with std::nullopt, removes a variable for the command line's run;
    // the session id is removed so this run is outside Claude Code.
    subscribe.env = {{"QUILLMERE_TOKEN_STORE", "file"}, {"CLAUDE_CODE_SESSION_ID", std::nullopt}};
    const ProgramResult printed = run_program(subscribe);
    EXPECT_EQ(printed.code, 0) << printed.err;
    EXPECT_EQ(printed.out, "w7\n");
    EXPECT_EQ(printed.err, not_saved("w7") + "\n");

    // Each was made once.
    EXPECT_EQ(trigger_bodies().size(), 1u);
    // Three POSTs in all: the MCP subscription, the trigger and the command line's subscription,
    // none of them sent twice.
    EXPECT_EQ(sent("POST").size(), 3u);
}

TEST_F(McpTriggerTools, ATriggerMadeWhereNoClaudeIsFoundSaysItWillFail) {
    // A resident and a server that name no `claude` and search no usual place.
    stop_resident(home.path());
    // The new resident gets no QUILLMERE_CLAUDE and has its search turned off, so it cannot find
    // any claude.
    resident = std::make_unique<Program>(
        home.path(), resident_options({.env = {{"QUILLMERE_SERVICE", service.url()},
                                               {"QUILLMERE_SITE", service.url()},
                                               {"QUILLMERE_CLAUDE_SEARCH", "0"}}}));
    // Signed in afresh: the stand-in service has no token refresh.
    ASSERT_EQ(adopt_space(home.path(), "personal", "Ada", rest.issue_token("personal"), service.url())["ok"], true);
    // The map given here replaces in_session's default, so the server also gets no
    // QUILLMERE_CLAUDE.
    const McpClientRun out =
        in_session(Json::array({call("made", "quillmere_trigger_create", {{"name", "N"}, {"prompt", "go"}})}),
                   {{"QUILLMERE_CLAUDE_SEARCH", "0"}});
    // With no mode asked, the text names the default mode and adds that a fire will fail, yet the
    // trigger is still made and is not an error.
    EXPECT_NE(out.text("made").find(fmt::format("in {}. (claude wasn't found on this computer's usual paths: a fire "
                                                "will fail until it is.) It is listed",
                                                resume::PermissionMode::describe("default"))),
              std::string::npos)
        << out.text("made");
    EXPECT_FALSE(out.done("made")["result"].contains("isError"));
}

TEST_F(McpTriggerTools, TheSessionListsAllAndCancelsOnlyItsOwn) {
    const Json theirs = {{"v", 2},
                         {"id", 1},
                         {"op", "trigger_create"},
                         {"by", "person"},
                         {"from", "a terminal"},
                         {"run", {{"folder", work().string()}}},
                         {"body", {{"name", "Theirs"}, {"prompt", "go"}, {"want", {{"types", {"push"}}}}}}};
    // A trigger made by a person, sent straight to the resident's socket, so its record has no
    // session.
    const ProgramResult person = request_detached(socket_in(home.path()), theirs);
    // When request_detached reports kDetachedSkip, the test is skipped with that reason rather
    // than failed.
    if (person.code == kDetachedSkip) GTEST_SKIP() << person.err;
    const std::string their_id = parse(person.out)["trigger"]["id"];

    const McpClientRun made = in_session(Json::array({call("made", "quillmere_trigger_create", {{"name", "Ours"}, {"prompt", "go"}})}));
    const std::string made_text = made.text("made");
    const std::string our_id = made_text.substr(13, made_text.find(' ', 13) - 13);

    // A new server run, in the same session S as the run that made our trigger.
    const McpClientRun out = in_session(Json::array({
        call("list", "quillmere_trigger_list"),
        call("theirs", "quillmere_trigger_cancel", {{"id", their_id}}),
        call("ours", "quillmere_trigger_cancel", {{"id", our_id}}),
        call("after", "quillmere_trigger_list"),
        call("waits", "quillmere_list"),
    }));
    const std::string list = out.text("list");
    // The line of the trigger: from its id at the start of a line to the line's end.
    auto line_of = [&](const std::string& id) {
        // Finds the id either at the very start of the list or just after a newline, so an id that
        // is only part of another line's text does not match.
        const std::size_t at = list.starts_with(id + " · ") ? 0 : list.find("\n" + id + " · ");
        if (at == std::string::npos) return std::string();
        const std::size_t from = at == 0 ? 0 : at + 1;
        return list.substr(from, list.find('\n', from) - from);
    };
    // One newline means exactly two lines: theirs and ours.
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 1) << list;
    EXPECT_TRUE(line_of(our_id).ends_with(" · made by this session")) << list;
    EXPECT_FALSE(line_of(their_id).empty()) << list;
    EXPECT_FALSE(line_of(their_id).ends_with(" · made by this session")) << list;

    // Cancelling is refused for a trigger this session did not make, even though the list shows
    // it.
    EXPECT_EQ(out.text("theirs"), fmt::format("An agent changes only the triggers its own session made; {} wasn't made "
                                              "by this session. The person can, in the Quillmere app or on {}.",
                                              their_id, util::site_host()));
    EXPECT_EQ(out.done("theirs")["result"]["isError"], true);
    EXPECT_EQ(out.text("ours"), "Cancelled trigger " + our_id + ".");
    EXPECT_TRUE(out.text("after").starts_with(their_id + " · ")) << out.text("after");
    EXPECT_EQ(out.text("after").find(our_id), std::string::npos) << out.text("after");
    // Inside a session the waits listed are the session's.
    const std::vector<std::string> asked = targets("GET");
    // Inside a session, quillmere_list asks for the session's waits with session=S.
    EXPECT_NE(std::find(asked.begin(), asked.end(), "/subscriptions?session=S"), asked.end());
}

TEST(McpRenderers, LinesOfEachRecord) {
    struct Case {
        std::string (*render)(const Json&);
        std::string record;
        std::string line;
    };
    // In these cases: a version array is joined with "." (12.1) and the anchor is cut to its first
    // 12 characters; in "0123456789aé" the 12-byte cut would fall inside "é", and the output stops
    // before it. A kind other than wait reads as "subscription", a wakesTotal of 2.5 reads as 0,
    // and only mine true drops "someone else's". expiresAt 0 prints as the epoch. A source without
    // a platform shows its kind. Event rows rename anchor to commit and subject to fields, and
    // drop other keys. An error message is used only when it is text, then error, else "refused".
    const std::vector<Case> cases = {
        {mcp::entity_lines,
         R"({"entity":"github:acme/web:workflow:7:main","version":[12,1],"state":"completed","result":"success","anchor":"0123456789abcdef"})",
         "- github:acme/web:workflow:7:main #12.1 · completed · success · commit 0123456789ab"},
        {mcp::entity_lines, R"({"entity":"x"})", "- x # · "},
        {mcp::entity_lines, R"({"entity":"x","anchor":"0123456789aé"})", "- x # ·  · commit 0123456789a"},
        {mcp::subscription_lines, R"({"id":"s1","kind":"wait","state":"active"})",
         "s1 · wait · active · why: — · until  · wakes 0 · someone else's"},
        {mcp::subscription_lines,
         R"({"id":"s2","kind":"sub","state":"paused","pausedReason":"rate","why":"w","expiresAt":0,"wakesTotal":3,"mine":true})",
         "s2 · subscription · paused (rate) · why: w · until 1970-01-01T00:00:00Z · wakes 3"},
        {mcp::subscription_lines, R"({"wakesTotal":2.5,"mine":1})", " · subscription ·  · why: — · until  · wakes 0 · someone else's"},
        {mcp::source_lines, R"({"name":"web","platform":"github","id":"src1","enabled":false,"connectedAt":5})",
         "- web (github, id src1) · disabled"},
        {mcp::source_lines, R"({"name":"hook","kind":"generic","id":"src2","connectedAt":null})",
         "- hook (generic, id src2) · waiting for its first event"},
        {mcp::source_lines, R"({"name":"n","id":"i","connectedAt":1,"received":[{"type":"push","kind":"push","n":3}]})",
         R"(- n (, id i) · connected · sent in 7 days: push ×3 (kind push) — use types ["push"] or kinds ["push"])"},
        {mcp::event_rows, R"({"at":0,"subject":{"repo":"a"},"anchor":"abc","extra":1})",
         R"({"id":null,"at":"1970-01-01T00:00:00Z","source":null,"type":null,"action":null,"state":null,"result":null,"entity":null,"version":null,"commit":"abc","fields":{"repo":"a"}})"},
        {mcp::error_text, R"({"message":5,"error":"nope"})", "refused"},
        {mcp::error_text, R"({"error":"nope"})", "nope"},
        {mcp::error_text, R"({"message":"m","error":"nope"})", "m"},
        {mcp::error_text, R"("text")", "refused"},
    };
    // Each renderer is given one parsed record and must return exactly the expected line.
    for (const Case& c : cases) EXPECT_EQ(c.render(parse(c.record)), c.line) << c.record;

    // The ended trigger and the non-object "x" are left out, so only g2 gives a line.
    const Json triggers = parse(R"([{"id":"g1","state":"ended"},{"id":"g2","state":"active","local":{"bySession":"S"}},"x"])");
    const std::vector<std::string> lines = mcp::trigger_lines(triggers, "S");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("g2 · ") && lines[0].ends_with(" · made by this session")) << lines[0];
    // With no session, no line carries the "made by this session" mark.
    EXPECT_FALSE(mcp::trigger_lines(triggers, std::nullopt)[0].ends_with(" · made by this session"));
}

TEST(McpRenderers, NumbersOfTheArguments) {
    struct Expiry {
        std::string amount;
        std::int64_t wait;
        std::int64_t subscription;
    };
    // Each case feeds the same amount to both kinds of expiry. expires_in(given, default, max,
    // unit) rounds amount × unit to the nearest second: 0.000138888 × 3600 ≈ 0.4999 gives 0, while
    // × 86400 ≈ 11.9999 gives 12. A non-number or null falls back to the default, amounts above
    // the maximum are capped, a negative amount passes through (-1 gives -3600), and -1e300 gives
    // INT64_MIN.
    const std::vector<Expiry> expiries = {
        {"null", 86400, 2592000}, {"200", 604800, 7776000}, {"0.5", 1800, 43200}, {"\"3\"", 86400, 2592000},
        {"-1", -3600, -86400},    {"1.5", 5400, 129600},   {"-1e300", INT64_MIN, INT64_MIN},
        {"0.000138888", 0, 12},
    };
    for (const Expiry& e : expiries) {
        const Json amount = parse(e.amount);
        // A JSON null stands for an argument that was not given, which expires_in receives as
        // nullptr.
        const Json* given = amount.is_null() ? nullptr : &amount;
        EXPECT_EQ(mcp::expires_in(given, 24, 168, 3600), e.wait) << e.amount;
        EXPECT_EQ(mcp::expires_in(given, 30, 90, 86400), e.subscription) << e.amount;
    }
    struct Seconds {
        std::string timeout;
        int seconds;
    };
    // Integers are kept within 1..600 (0 and -4 give 1, 5000 gives 600). A number written with a
    // fraction or an exponent (30.5, 30.0, 3e1) gives 600, as do 2^64-1, a string and a missing
    // timeout.
    for (const Seconds& s : std::vector<Seconds>{{"0", 1}, {"1", 1}, {"2", 2}, {"30", 30}, {"5000", 600},
                                                 {"30.5", 600}, {"30.0", 600}, {"3e1", 600}, {"-4", 1},
                                                 {"18446744073709551615", 600}, {"\"30\"", 600}}) {
        const Json timeout = parse(s.timeout);
        EXPECT_EQ(mcp::block_seconds(&timeout), s.seconds) << s.timeout;
    }
    EXPECT_EQ(mcp::block_seconds(nullptr), 600);
    // A limit of 2^64-1 is capped at 100, a negative one becomes 1, and "&" in the source is
    // percent-encoded so it cannot start a new query parameter.
    EXPECT_EQ(mcp::events_path(parse(R"({"limit":18446744073709551615})")), "/events?limit=100");
    EXPECT_EQ(mcp::events_path(parse(R"({"limit":-3,"source":"a&b"})")), "/events?limit=1&source=a%26b");
    EXPECT_EQ(mcp::wait_label("personal", "w1"), util::program_command() + " wait w1");
    // A team other than personal adds --team, and an id containing ";" is shell-quoted.
    EXPECT_EQ(mcp::wait_label("acme", "w;1"), util::program_command() + " wait 'w;1' --team acme");
}

}  // namespace
