// Signing in end to end: the real program, the fake web site's authorization
// server on loopback, and a helper that plays the browser.

#include <gtest/gtest.h>

#include <future>

#include "oauth/auth_server.h"
#include "support/fake_auth.h"
#include "support/fake_service.h"
#include "support/resident_process.h"
#include "support/temp_home.h"
#include "util/addresses.h"
#include "util/files.h"

using namespace testing_support;
using util::Json;

namespace {

// Each test gets its own temporary home, a fake site and an authorization server built on that
// site. The resident program runs only in tests that call start_resident, and TearDown stops it
// again through its socket.
class SignIn : public ::testing::Test {
protected:
    // Tests copy and adjust this map rather than build their own. The site and the service both
    // point at the fake site, and the browser is not opened unless a test overrides or erases that
    // entry.
    std::map<std::string, std::string> env() {
        return {{"QUILLMERE_SITE", site.url()},
                {"QUILLMERE_SERVICE", site.url()},
                {"QUILLMERE_NO_BROWSER", "1"},
                {"QUILLMERE_OAUTH_CLIENT", ""}};
    }

    // A stand-in for the system's opener that notes what it was given; the
    // PATH that finds it first.
    std::string opener_path() {
        // The fake opener is a shell script that appends each argument it gets, one per line, to
        // the home's "opened" file. A test can then check what it was given, and a missing file
        // means it never ran.
        const auto bin = home.file("bin");
        write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " + home.file("opened").string() + "\n");
        // Owner read, write and execute make the script runnable; without the execute bit the
        // lookup would find it but could not run it.
        std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
        // The bin directory comes first so the script wins over any system opener, and the system
        // directories follow so that sh and printf are still found.
        return bin.string() + ":/usr/bin:/bin";
    }

    // Extra entries replace the defaults key by key; for example {"QUILLMERE_NO_BROWSER", " "}
    // replaces "1". A failed connect below records a fatal failure and returns from this helper.
    void start_resident(std::map<std::string, std::string> extra = {}) {
        ResidentOptions options;
        options.env = env();
        for (auto& [k, v] : extra) options.env[k] = v;
        resident = std::make_unique<Program>(home.path(), resident_options(options));
        ASSERT_TRUE(Client::connect(socket_in(home.path())));
    }

    // Every request opens a fresh connection, so calls from different threads never share one. A
    // failed connect returns null JSON rather than failing, which polling loops and TearDown can
    // tolerate. The added "v":2 and "id":1 are why every expected reply ends with ,"v":2,"id":1.
    Json ask(Json request) {
        auto client = Client::connect(socket_in(home.path()));
        if (!client) return nullptr;
        request["v"] = 2;
        request["id"] = 1;
        return client->request(request);
    }

    Json status() { return ask({{"op", "status"}}); }

    // Reads the grants straight from state.json on disk instead of asking the resident. A missing
    // file or field gives null JSON, so contains() in a polling loop stays false until the grants
    // are written.
    Json grants() {
        auto state = util::read_json(home.file("state.json"));
        const Json* grants = state ? util::field(*state, "grants") : nullptr;
        return grants ? *grants : Json();
    }

    // Only tests that started a resident send the stop; tests that run just the command have
    // nothing to stop.
    void TearDown() override {
        if (resident) ask({{"op", "stop"}});
    }

    TempHome home;
    FakeService site;
    // auth is built from site, so site must be declared, and therefore constructed, before it.
    FakeAuthServer auth{site};
    std::unique_ptr<Program> resident;
};

// The URL on the line after the open line, once the command has printed it.
std::string printed_url(const std::filesystem::path& out) {
    // Polls for up to ten seconds and returns an empty string if the time runs out, which tests
    // check with ASSERT_FALSE(url.empty()).
    std::string url;
    wait_until([&] {
        const std::string text = read_file(out);
        const auto at = text.find("):\n");
        if (at == std::string::npos) return false;
        const auto end = text.find('\n', at + 3);
        // Until the line end after the URL appears, the output may be half written, so polling
        // continues.
        if (end == std::string::npos) return false;
        url = text.substr(at + 3, end - at - 3);
        return true;
    }, std::chrono::seconds(10));
    return url;
}

}  // namespace

// The command signs in through a running resident. The no-browser entry from env() means the
// opener must not run, which the final check on the "opened" file confirms.
TEST_F(SignIn, TheLoginCommandSignsEverySpaceInThroughTheResident) {
    start_resident();
    Program::Options options;
    options.args = {"login"};
    options.env = env();
    options.env["PATH"] = opener_path();
    Program login(home.path(), options);

    const std::string url = printed_url(home.file("test.out"));
    ASSERT_FALSE(url.empty()) << read_file(home.file("test.out"));
    EXPECT_NE(read_file(home.file("test.out"))
                  .find("Open this to allow Quillmere for your Dovralin spaces (it opens by itself — no, --no-browser):\n" +
                        site.url() + "/oauth/authorize?response_type=code&client_id=client-1&"),
              std::string::npos);
    // play_browser follows the authorization URL through the fake site and the loopback callback.
    // ended_at is the last page: the site's connected page, listing both spaces and via=cli.
    const BrowserTrip trip = play_browser(url);
    EXPECT_EQ(trip.ended_at,
              site.url() + "/quillmere/connected?space=personal&name=Personal&space=acme&name=Acme+Inc&via=cli");
    EXPECT_EQ(login.wait_exit(std::chrono::seconds(20)), 0) << read_file(home.file("test.out"));

    // Grants are keyed by space: personal, and t_acme for the team whose slug is acme. The client
    // registration is kept separately, under the issuer.
    const Json kept = grants();
    ASSERT_TRUE(kept.is_object());
    EXPECT_EQ(util::json_str(kept["personal"], "clientId"), "client-1");
    EXPECT_EQ(util::json_str(kept["t_acme"], "slug"), "acme");
    EXPECT_EQ(util::json_str(kept["t_acme"], "site"), site.url());
    EXPECT_EQ(util::json_str(oauth::read_client_registrations(), auth.issuer()), "client-1");
    const std::string out = read_file(home.file("test.out"));
    // The install name shown in the message is read from the home's "install" file, so the
    // expected text is built from it.
    const std::string install = read_file(home.file("install"));
    EXPECT_NE(out.find("\nSigned in: personal, Acme Inc (t_acme), on this computer as “" + install +
                       "”.\nAdd Quillmere to Claude Code (each line gives an agent one space; without --team it is "
                       "your Personal space):\n"
                       "  claude mcp add quillmere -- npx -y @dovralin/quillmere mcp\n"
                       "  claude mcp add quillmere-acme -- npx -y @dovralin/quillmere mcp --team acme\n"
                       "Try it in a minute: in Claude Code, ask it to “wait for a Quillmere test event”, then run: "
                       "npx -y @dovralin/quillmere test\n"),
              std::string::npos)
        << out;
    EXPECT_FALSE(std::filesystem::exists(home.file("opened")));
}

// No resident runs here, so the command handles the sign-in alone. The refusal setting makes the
// fake server send error=access_denied to the callback, and --no-browser comes from the command
// line because the variable is erased.
TEST_F(SignIn, TheLoginCommandReportsARefusal) {
    auth.configure([](FakeAuthSettings& s) { s.refusal = util::QueryPairs{{"error", "access_denied"}}; });
    Program::Options options;
    // The team is typed with spaces around it. The URL's space parameter is trimmed to acme, while
    // the printed open line keeps the team as typed.
    options.args = {"login", "--team", " acme ", "--no-browser"};
    options.env = env();
    options.env.erase("QUILLMERE_NO_BROWSER");
    options.env["PATH"] = opener_path();
    Program login(home.path(), options);
    const std::string url = printed_url(home.file("test.out"));
    ASSERT_FALSE(url.empty());
    EXPECT_TRUE(url.ends_with("&space=acme"));
    EXPECT_EQ(play_browser(url).ended_at, site.url() + "/quillmere/connected?error=denied");
    // A refusal ends the command with exit code 1 and the message checked below. No socket file is
    // left in the home.
    EXPECT_EQ(login.wait_exit(std::chrono::seconds(20)), 1);
    const std::string out = read_file(home.file("test.out"));
    // The open line names the team as it was typed.
    EXPECT_NE(out.find("Open this to allow Quillmere for  acme  (it opens by itself — no, --no-browser):\n"),
              std::string::npos);
    EXPECT_NE(out.find("You did not allow it.\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(home.file("quillmere.sock")));
    EXPECT_FALSE(std::filesystem::exists(home.file("opened")));
}

TEST_F(SignIn, TheApplicationsSignInOpensTheBrowserUnlessToldNotTo) {
    // A value of one space for the no-browser variable does not stop the opener. The reply reports
    // opened, the fake opener records exactly the URL and a newline, and the status keeps opened
    // while the sign-in is in progress.
    start_resident({{"QUILLMERE_NO_BROWSER", " "}, {"PATH", opener_path()}});
    const Json reply = ask({{"op", "login"}});
    ASSERT_EQ(reply["opened"], Json(true)) << util::dump(reply);
    EXPECT_TRUE(wait_until([&] { return read_file(home.file("opened")) == util::json_str(reply, "url") + "\n"; }));
    EXPECT_EQ(status()["login"]["opened"], Json(true));
}

TEST_F(SignIn, TheApplicationsSignInAnswersWithTheUrlAndKeepsTheSpaces) {
    start_resident();
    // A cancel with nothing in progress still answers cancelled, while dismiss together with
    // cancel answers a plain ok without cancelled.
    EXPECT_EQ(util::dump(ask({{"op", "login"}, {"cancel", true}})), R"({"ok":true,"cancelled":true,"v":2,"id":1})");
    EXPECT_EQ(util::dump(ask({{"op", "login"}, {"dismiss", true}, {"cancel", true}})), R"({"ok":true,"v":2,"id":1})");

    // A blank space gives way to the team, which is trimmed: the URL ends with space=acme and the
    // status shows team "acme".
    const Json reply = ask({{"op", "login"}, {"space", "  "}, {"team", " acme "}});
    ASSERT_EQ(reply["ok"], Json(true)) << util::dump(reply);
    EXPECT_EQ(reply["opened"], Json(false));
    const std::string url = util::json_str(reply, "url");
    EXPECT_TRUE(url.ends_with("&space=acme"));
    const Json progress = status()["login"];
    EXPECT_EQ(util::json_str(progress, "url"), url);
    EXPECT_EQ(util::json_str(progress, "team"), "acme");

    const BrowserTrip trip = play_browser(url);
    EXPECT_EQ(trip.ended_at, site.url() + "/quillmere/connected?space=acme&name=Acme+Inc&via=app");
    // Grants and status change only after the browser trip completes, so both are polled. The
    // success writes exactly one log line.
    EXPECT_TRUE(wait_until([&] { return grants().contains("t_acme"); }));
    EXPECT_TRUE(wait_until([&] { return status()["login"].is_null(); }));
    EXPECT_TRUE(status()["loginFailed"].is_null());
    EXPECT_EQ(log_lines_with(home.path(), "sign-in from the app: signed in to t_acme").size(), 1u);
}

// After a refusal, the connected page carries a retry parameter holding a form-encoded loopback
// link that ends in /again.
TEST_F(SignIn, AFailedSignInOffersTheRetryThatStartsAnother) {
    auth.configure([](FakeAuthSettings& s) { s.refusal = util::QueryPairs{{"error", "access_denied"}}; });
    start_resident();
    const Json reply = ask({{"op", "login"}, {"space", "personal"}});
    const std::string url = util::json_str(reply, "url");
    ASSERT_FALSE(url.empty()) << util::dump(reply);

    const BrowserTrip refused = play_browser(url);
    const std::string connected = site.url() + "/quillmere/connected?error=denied&retry=";
    ASSERT_TRUE(refused.ended_at.starts_with(connected)) << refused.ended_at;
    const std::string retry = util::form_decode(refused.ended_at.substr(connected.size()));
    EXPECT_TRUE(retry.starts_with("http://127.0.0.1:") && retry.ends_with("/again")) << retry;
    EXPECT_TRUE(wait_until([&] { return status()["loginFailed"].is_object(); }));
    const Json failed = status()["loginFailed"];
    EXPECT_EQ(util::json_str(failed, "message"), "You did not allow it.");
    EXPECT_EQ(util::json_str(failed, "space"), "personal");

    // The retry link: a 302 to a new authorization URL, then the site again.
    const BrowserTrip again = play_browser(retry);
    // The trip visits at least three pages: the retry link, a fresh authorization URL, and the
    // connected page. The second page differs from the first URL because a new sign-in has
    // started.
    ASSERT_GE(again.visited.size(), 3u) << again.status << " " << again.error;
    EXPECT_TRUE(again.visited[1].starts_with(site.url() + "/oauth/authorize?")) << again.visited[1];
    EXPECT_NE(again.visited[1], url);
    EXPECT_TRUE(again.ended_at.starts_with(connected));
    // The old listener is closed once used.
    EXPECT_NE(play_browser(retry).status, 302u);
}

TEST_F(SignIn, AStartWithoutAUrlInTimeRecordsTheFailure) {
    // The discovery document arrives after 1500 ms, but the resident is told to wait only 200 ms
    // for a URL. The start therefore fails with "did not answer", and the failure stays in the
    // status, with an empty team and a null space, until it is dismissed.
    site.route("GET", "/.well-known/oauth-authorization-server", [](const FakeRequest&) {
        FakeResponse slow = FakeResponse::json(200, Json::object());
        slow.delay = std::chrono::milliseconds(1500);
        return slow;
    });
    start_resident({{"QUILLMERE_LOGIN_URL_MS", "200"}});
    const std::string message = util::site_host() + " did not answer; try again.";
    const Json reply = ask({{"op", "login"}});
    EXPECT_EQ(util::dump(reply), R"({"ok":false,"message":")" + message + R"(","v":2,"id":1})");
    const Json failed = status()["loginFailed"];
    EXPECT_EQ(util::json_str(failed, "message"), message);
    EXPECT_EQ(util::json_str(failed, "team"), "");
    EXPECT_TRUE(failed["space"].is_null());
    EXPECT_EQ(util::dump(ask({{"op", "login"}, {"dismiss", true}})), R"({"ok":true,"v":2,"id":1})");
    EXPECT_TRUE(status()["loginFailed"].is_null());
}

TEST_F(SignIn, ASecondStartEndsTheFirstSignIn) {
    // Discovery is slowed to 800 ms. Waiting until the site has seen one request ensures the
    // second start arrives while the first is still talking to the site.
    site.route("GET", "/.well-known/oauth-authorization-server", [](const FakeRequest&) {
        FakeResponse slow = FakeResponse::json(200, Json::object());
        slow.delay = std::chrono::milliseconds(800);
        return slow;
    });
    start_resident();
    auto first = Client::connect(socket_in(home.path()));
    ASSERT_TRUE(first);
    // The first start is sent raw on its own connection so the test can launch the second before
    // reading the first reply; ask() would block until answered.
    first->send_bytes(R"({"v":2,"id":1,"op":"login","team":"first"})" "\n");
    ASSERT_TRUE(site.wait_for_requests(1, std::chrono::seconds(5)));
    // ask() blocks until its reply arrives, so the second start runs on another thread.
    auto second = std::async(std::launch::async, [this] { return ask({{"op", "login"}, {"team", "second"}}); });

    const Json first_reply = util::parse_json(first->read_line(std::chrono::seconds(10)).value_or("")).value_or(Json());
    EXPECT_EQ(util::json_str(first_reply, "message"), util::site_host() + " did not answer; try again.");
    // The second finds a server without endpoints and fails on its own.
    const Json second_reply = second.get();
    EXPECT_EQ(second_reply["ok"], Json(false));
    EXPECT_TRUE(wait_until([&] { return !log_lines_with(home.path(), "sign-in from the app").empty(); }));
    // Although both starts fail, only one line under "sign-in from the app" is written.
    EXPECT_TRUE(log_lines_with(home.path(), "sign-in from the app").size() == 1u);
}

TEST_F(SignIn, CancelEndsTheSignInWithoutANotice) {
    // A cancel clears the progress and closes the loopback listener, so the browser trip gets
    // status 0 with no HTTP answer. It also writes no log line and leaves no failure in the
    // status.
    start_resident();
    const Json reply = ask({{"op", "login"}});
    ASSERT_EQ(reply["ok"], Json(true));
    EXPECT_EQ(util::dump(ask({{"op", "login"}, {"cancel", true}})), R"({"ok":true,"cancelled":true,"v":2,"id":1})");
    EXPECT_TRUE(status()["login"].is_null());
    // Its listener is closed: the browser finds nobody there.
    const BrowserTrip trip = play_browser(util::json_str(reply, "url"));
    EXPECT_EQ(trip.status, 0u) << trip.ended_at << " " << trip.error;
    EXPECT_TRUE(log_lines_with(home.path(), "sign-in from the app").empty());
    EXPECT_TRUE(status()["loginFailed"].is_null());
}

TEST_F(SignIn, ASiteThatCannotBeReachedIsReportedAtOnce) {
    // The site address is a loopback port where the test expects nothing to answer. The failure
    // comes straight back in the reply, stays in the status with the requested space, and is
    // logged once.
    start_resident({{"QUILLMERE_SITE", "http://127.0.0.1:1"}});
    const Json reply = ask({{"op", "login"}, {"space", "t_acme"}});
    EXPECT_EQ(util::dump(reply), R"({"ok":false,"message":"http://127.0.0.1:1 cannot be reached.","v":2,"id":1})");
    EXPECT_TRUE(wait_until([&] { return status()["loginFailed"].is_object(); }));
    const Json failed = status()["loginFailed"];
    EXPECT_EQ(util::json_str(failed, "message"), "http://127.0.0.1:1 cannot be reached.");
    EXPECT_EQ(util::json_str(failed, "space"), "t_acme");
    EXPECT_EQ(log_lines_with(home.path(), "sign-in from the app: http://127.0.0.1:1 cannot be reached.").size(), 1u);
}

// Each round starts a sign-in and at once ends it while it talks to the site:
// by a cancel on another connection, or by a second start that takes its
// place. The resident lives through every round and keeps answering.
TEST_F(SignIn, SignInsEndedWhileTheyTalkToTheSiteLeaveTheResidentRunning) {
    start_resident();
    // Each of 300 rounds uses round % 3 != 2 to choose how the start ends: rounds 0 and 1 of every
    // three cancel, and round 2 replaces the start. For example, round 5 gives 5 % 3 == 2, so it
    // starts again.
    for (int round = 0; round < 300; ++round) {
        auto starting = Client::connect(socket_in(home.path()));
        ASSERT_TRUE(starting) << "round " << round;
        ASSERT_TRUE(starting->send_bytes(R"({"v":2,"id":1,"op":"login"})" "\n"));
        const bool cancel = round % 3 != 2;
        const Json ended = cancel ? ask({{"op", "login"}, {"cancel", true}}) : ask({{"op", "login"}});
        // The first start answers too, whichever way it ended.
        const auto first = starting->read_line(std::chrono::seconds(10));
        ASSERT_TRUE(ended.is_object() && first) << "round " << round << ": "
                                                << (resident->running() ? "no answer" : "the resident has ended");
        if (cancel) {
            ASSERT_EQ(ended["cancelled"], Json(true)) << util::dump(ended);
        }
    }
    EXPECT_TRUE(resident->running());
    // After every round, one more cancel must still be answered.
    EXPECT_EQ(ask({{"op", "login"}, {"cancel", true}})["cancelled"], Json(true));
}
