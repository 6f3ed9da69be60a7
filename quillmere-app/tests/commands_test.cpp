/*
 * Unit tests for the window's commands. They cover how origins are serialized, which URLs open_url
 * hands to an opener, launching the browser through PATH, building the settings URL, adding the
 * bundle to a daemon install, reading the folder chooser's output, watch_again's replay, and
 * local_call against a fake resident on the socket in a temporary home. Most tests build a Window,
 * whose sink records what the app hands out and whose Shared holds the last status. open_url and
 * settings_url take the site from that stored status and fall back to the built-in site.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "main/commands.h"
#include "support/app_support.h"
#include "support/fake_resident.h"
#include "support/recording_sink.h"
#include "support/resident_process.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "util/build_config.h"

namespace {

using namespace std::chrono_literals;
using app_testing::RecordingSink;
using quillmere_app::App;
using quillmere_app::Json;
using quillmere_app::Result;
using testing_support::FakeLocalRequest;
using testing_support::FakeReply;
using testing_support::FakeResident;
using testing_support::ScopedEnv;
using testing_support::TempHome;

// One test's recording sink and shared state. app() builds an App from them with default options
// each time it is called. In the watcher test that third member carries .retry.
struct Window {
    RecordingSink sink;
    quillmere_app::Shared shared;
    App app() { return {sink, shared, {}}; }
};

// These cases pin the web's origin rules. Scheme and host are lowercased; the default port (443
// for https, 80 for http) is dropped; userinfo, path, query and fragment are dropped; an IPv6 host
// keeps its brackets. mailto, file and unknown schemes give the opaque "null". Text that does not
// parse, a relative path, a port above 65535 such as 99999, and the empty string give no origin at
// all.
TEST(OriginOf, SerializesTheOriginsOfTheWeb) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"https://Quillmere.EXAMPLE/a?b#c", "https://quillmere.example"},
        {"https://quillmere.example:443/", "https://quillmere.example"},
        {"http://quillmere.example:80", "http://quillmere.example"},
        {"http://quillmere.example:8080/x", "http://quillmere.example:8080"},
        {"HTTPS://user@quillmere.example/", "https://quillmere.example"},
        {"https://[::1]:8443/", "https://[::1]:8443"},
        {"mailto:me@quillmere.example", "null"},
        {"file:///etc/passwd", "null"},
        {"custom://quillmere.example/", "null"},
        {"not a url", std::nullopt},
        {"/relative/path", std::nullopt},
        {"https://quillmere.example:99999/", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, origin] : cases) EXPECT_EQ(quillmere_app::origin_of(text), origin) << text;
}

TEST(OpenUrl, OpensOnlyPagesOfTheSite) {
    struct Case {
        std::optional<const char*> site;  // the status's "site"; none: no status
        const char* url;
        bool opens;
    };
    const std::string built_in = util::build::site_url;
    const Case cases[] = {
        {"https://quillmere.example", "https://QUILLMERE.example/teams", true},
        {"https://quillmere.example/", "https://quillmere.example:443/a?b#c", true},
        {"https://quillmere.example", "http://quillmere.example/", false},
        {"https://quillmere.example", "https://quillmere.example:8443/", false},
        {"https://quillmere.example", "https://other.example/", false},
        {"https://quillmere.example", "mailto:me@quillmere.example", false},
        {"https://quillmere.example", "not a url", false},
        {"not a site", "not a site", false},
        {"mailto:a@b", "mailto:a@b", false},
        {std::nullopt, built_in.c_str(), true},
        {std::nullopt, "https://other.example/", false},
    };
    for (const Case& c : cases) {
        Window window;
        // A status is stored only when the case gives a site. Otherwise open_url must fall back to
        // util::build::site_url.
        if (c.site) window.shared.set_last_status(Json{{"event", "status"}, {"site", *c.site}});
        std::vector<std::string> opened;
        // Records the URL instead of launching anything, so the test can check that exactly the
        // allowed URL reached the opener.
        const auto opener = [&](const std::string& url) -> Result<void> {
            opened.push_back(url);
            return {};
        };
        const auto result = quillmere_app::open_url(window.app(), c.url, opener);
        // The refusal quotes the site text as given. For the "not a site" case the expected error
        // is "Only not a site pages open from here."
        const std::string site = c.site ? *c.site : built_in;
        if (c.opens) {
            EXPECT_TRUE(result) << c.url;
            EXPECT_EQ(opened, std::vector<std::string>{c.url});
        } else {
            ASSERT_FALSE(result) << c.url;
            EXPECT_EQ(result.error(), "Only " + site + " pages open from here.") << c.url;
            EXPECT_TRUE(opened.empty()) << c.url;
        }
    }
}

// The opener's own failure text comes back unchanged as open_url's error.
TEST(OpenUrl, PassesTheOpenersFailureOn) {
    Window window;
    const auto result = quillmere_app::open_url(window.app(), util::build::site_url,
                                                [](const std::string&) -> Result<void> { return util::fail("no browser"); });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "no browser");
}

// A fake xdg-open in a temporary bin writes each argument on its own line to `seen`. The URL holds
// $( ) and quotes, so any shell expansion or word splitting would change what is recorded.
// wait_until polls because the file may be written after open_in_browser returns.
TEST(OpenInBrowser, HandsTheUrlToTheOpenerWithoutAShell) {
    TempHome home;
    const auto bin = home.file("bin");
    const auto seen = home.file("seen");
    app_testing::write_script(bin / "xdg-open", "printf '%s\\n' \"$@\" > '" + seen.string() + "'\n");
    ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
    const std::string url = "https://quillmere.example/a?b=$(x)&c='d'";
    ASSERT_TRUE(quillmere_app::open_in_browser(url));
    EXPECT_TRUE(testing_support::wait_until([&] { return testing_support::read_file(seen) == url + "\n"; }));

    // With PATH naming a directory that holds no xdg-open, the launch fails and the error is the
    // system's text for a missing file.
    ScopedEnv nowhere("PATH", home.file("empty").string());
    const auto missing = quillmere_app::open_in_browser(url);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(SettingsUrl, DropsEveryTrailingSlashOfTheSite) {
    Window window;
    window.shared.set_last_status(Json{{"event", "status"}, {"site", "https://x.example//"}});
    EXPECT_EQ(quillmere_app::settings_url(window.app()), "https://x.example/account/quillmere");
    window.shared.set_last_status(Json{{"event", "status"}, {"site", 5}});
    EXPECT_EQ(quillmere_app::settings_url(window.app()), std::string(util::build::site_url) + "/account/quillmere");
}

// Only op "daemon" exactly, with action "install" exactly, gets "app" set to the bundle; any "app"
// already given is overwritten. Changing the case of either, another action, or null arguments
// leaves the arguments as sent. An executable outside an .app's Contents/MacOS, or one under
// /Volumes, adds nothing. The last case shows that the bundle is the .app directly holding
// Contents/MacOS (x.app), not an outer ".App" folder.
TEST(WithBundle, AddsTheInstalledBundleToADaemonInstallOnly) {
    const std::string exe = "/Applications/Quillmere.app/Contents/MacOS/quillmere-app";
    const Json bundle = {{"action", "install"}, {"app", "/Applications/Quillmere.app"}};
    struct Case {
        const char* op;
        Json args;
        std::string executable;
        Json sent;
    };
    const Case cases[] = {
        {"daemon", {{"action", "install"}}, exe, bundle},
        {"daemon", {{"action", "install"}, {"app", "/elsewhere/Other.app"}}, exe, bundle},
        {"daemon", {{"action", "Install"}}, exe, {{"action", "Install"}}},
        {"DAEMON", {{"action", "install"}}, exe, {{"action", "install"}}},
        {"daemon", {{"action", "status"}}, exe, {{"action", "status"}}},
        {"daemon", nullptr, exe, nullptr},
        {"daemon", {{"action", "install"}}, "/work/build/quillmere-app", {{"action", "install"}}},
        {"daemon", {{"action", "install"}}, "/Volumes/Q/Quillmere.app/Contents/MacOS/q", {{"action", "install"}}},
        {"daemon",
         {{"action", "install"}},
         "/Users/me/Quillmere.App/x.app/Contents/MacOS/q",
         {{"action", "install"}, {"app", "/Users/me/Quillmere.App/x.app"}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(quillmere_app::with_bundle(c.op, c.args, c.executable), c.sent) << c.op << " " << c.args;
}

// The chooser's output is trimmed of spaces and the newline, and trailing slashes are dropped, so
// " /Users/me/my proj// \n" gives "/Users/me/my proj". Root, slashes only and empty output give no
// folder. The lone byte 0xE9 is not valid UTF-8 and comes back as U+FFFD (EF BF BD).
TEST(ChosenFolder, TrimsAndDropsTrailingSlashes) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"/Users/me/proj/\n", "/Users/me/proj"},
        {" /Users/me/my proj// \n", "/Users/me/my proj"},
        {"/", std::nullopt},
        {"///\n", std::nullopt},
        {"", std::nullopt},
        {"/Users/me/caf\xe9", "/Users/me/caf\xef\xbf\xbd"},
    };
    for (const auto& [output, folder] : cases) EXPECT_EQ(quillmere_app::chosen_folder(output), folder) << output;
}

// With no status stored, the first call hands {"event":"down"}. After a status is stored, the
// second call hands that status as it is. There are exactly two handed items.
TEST(WatchAgain, RepeatsTheStoredStatusOrSaysDown) {
    Window window;
    quillmere_app::watch_again(window.app());
    const Json status = {{"event", "status"}, {"mark", "connected"}};
    window.shared.set_last_status(status);
    quillmere_app::watch_again(window.app());
    const auto handed = window.sink.handed();
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_EQ(handed[0].json, (Json{{"event", "down"}}));
    EXPECT_EQ(handed[1].json, status);
}

// ---------------------------------------------------------------- local_call

class LocalCall : public ::testing::Test {
protected:
    // The call's answer, waited for.
    static Result<Json> call(const std::string& op, const Json& args) {
        // The promise is shared with the callback, so it stays alive whichever thread answers and
        // however late.
        auto answered = std::make_shared<std::promise<Result<Json>>>();
        auto future = answered->get_future();
        quillmere_app::local_call(op, args, [answered](Result<Json> reply) { answered->set_value(std::move(reply)); });
        // Waits at most 30 seconds for the answer, and records a failure if none arrives in that
        // time.
        EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
        return future.get();
    }

    // local_call reaches the fake resident through the socket found under this temporary home.
    TempHome home;
};

// A refusal (ok false) still resolves as a value, and the reply arrives with the envelope members
// v and id beside the fake's members. Once the fake is gone, QUILLMERE_BIN names a script that
// only prints an empty object. No resident answers, and the call rejects with the fixed text.
TEST_F(LocalCall, ResolvesWithARefusalAndRejectsWhenNobodyAnswers) {
    {
        FakeResident fake(testing_support::socket_in(home.path()), [](const FakeLocalRequest&) {
            return FakeReply::with({{"ok", false}, {"error", "not_found"}, {"message", "Gone."}});
        });
        const auto reply = call("cancel", Json{{"sub", "s1"}});
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(*reply, (Json{{"ok", false}, {"error", "not_found"}, {"message", "Gone."}, {"v", 2}, {"id", 2}}));
    }
    const auto program = home.file("ensure");
    app_testing::write_script(program, "echo '{}'\n");
    ScopedEnv bin("QUILLMERE_BIN", program.string());
    const auto unreachable = call("status", Json::object());
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error(), "The Quillmere process cannot be reached.");
}

// The fake never answers "slow". The three later calls run on their own threads and must each get
// the reply for their own op. The held call must still be pending afterwards.
TEST_F(LocalCall, AnswersEachOfSeveralCallsWhileOneIsHeld) {
    FakeResident fake(testing_support::socket_in(home.path()), [](const FakeLocalRequest& seen) {
        const std::string op = util::json_str(seen.request, "op");
        if (op == "slow") return FakeReply::silent();
        return FakeReply::with({{"ok", true}, {"op", op}});
    });
    // Shared with the callback so the promise outlives the loop and can still be set when
    // fake.stop() ends the connection.
    auto held = std::make_shared<std::promise<Result<Json>>>();
    quillmere_app::local_call("slow", Json::object(), [held](Result<Json> reply) { held->set_value(std::move(reply)); });
    std::vector<std::future<Result<Json>>> answers;
    for (const char* op : {"waits", "history", "triggers"}) {
        answers.push_back(std::async(std::launch::async, [op] { return call(op, Json::object()); }));
    }
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const auto reply = answers[i].get();
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ((*reply)["op"], (std::array{"waits", "history", "triggers"}[i]));
    }
    EXPECT_EQ(held->get_future().wait_for(0s), std::future_status::timeout);
    fake.stop();  // the held call ends with the connection
}

}  // namespace
