/*
 * Exercises the updater against a fake HTTP service: version parsing and ordering, and which
 * manifest addresses are allowed. It also covers what a manual or automatic check leaves in the
 * update state, the menu line and notifications, and how request failures are worded. Rig bundles
 * one service, update state, recording sink and host aimed at that service. run_loop drives
 * check_loop under a FakeClock and pairs each logged check reason with the fake time its request
 * arrived.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "support/computer_words.h"
#include "support/fake_service.h"
#include "support/scoped_env.h"
#include "support/update_support.h"
#include "update/check.h"
#include "update/manifest.h"
#include "update/version.h"
#include "util/addresses.h"

namespace {

using namespace std::chrono_literals;
using app_testing::AppNotification;
using app_testing::FakeClock;
using app_testing::UpdateSink;
using quillmere_app::Json;
using testing_support::FakeRequest;
using testing_support::FakeResponse;
using testing_support::FakeService;
namespace update = quillmere_app::update;

const std::string no_release = "There is no update for this " + testing_support::computer + " yet.";
const std::string up_to_date_body = "You have the latest version, 0.6.9.";
const std::string available_body = "Install it from the Quillmere menu. The app restarts; your agents' waits go on.";

std::string timed_out() {
    return "The download stopped: nothing came from " + util::site_host() +
           " for 2 minutes. Nothing was installed — try again.";
}
std::string unreachable() { return util::site_host() + " can't be reached right now; Quillmere looks again later."; }

// Gives every platform key its own archive URL and signature built from the key, so a test can
// tell from the pending URL which key was chosen.
Json manifest(const std::string& version) {
    Json platforms = Json::object();
    for (const auto& key : update::platform_keys()) {
        platforms[key] = {{"url", "https://example.com/" + key + ".tar.gz"}, {"signature", "sig-" + key}};
    }
    return {{"version", version}, {"notes", "n"}, {"pub_date", "2026-01-01T00:00:00Z"}, {"platforms", platforms}};
}

FakeResponse json_answer(const Json& body) { return FakeResponse::text(200, body.dump()); }

// An empty answer with only a Location header, for making the updater follow or refuse a redirect.
FakeResponse redirect(unsigned status, const std::string& location) {
    auto response = FakeResponse::text(status, "");
    response.headers.emplace_back("Location", location);
    return response;
}

const std::string plain_http = "http://quillmere.example/latest.json";
std::string refused_http() { return "Quillmere fetches updates only over https, so it didn't ask " + plain_http + "."; }

// One application with its update state, tray and notifications against a
// loopback manifest address.
struct Rig {
    // Members initialise in declaration order. The service must exist before its url() feeds host,
    // and updates must exist before sink, which keeps a reference to it.
    FakeService service;
    update::Updates updates;
    UpdateSink sink{updates};
    quillmere_app::Shared shared;
    update::Host host = app_testing::update_host({sink, shared}, updates, service.url() + "/latest.json");

    // Routes only GET /latest.json. make runs once per request, so a case can change what later
    // requests get.
    void answer(std::function<FakeResponse()> make) {
        service.route("GET", "/latest.json", [make](const FakeRequest&) { return make(); });
    }
};

TEST(SemVer, ReadsWritesAndOrdersAsTheStandardSays) {
    for (const char* text : {"0.6.9", "1.0.0-alpha.1", "1.0.0-0.3.7", "1.0.0+20130313144700", "1.0.0-x-y.z+b.1"}) {
        const auto version = update::parse_semver(text);
        ASSERT_TRUE(version) << text;
        EXPECT_EQ(update::to_string(*version), text);
    }
    // Rejected: missing or extra parts, a leading zero in a number or numeric pre-release
    // identifier, empty pre-release, build or dot-separated parts, a leading v or space, a
    // non-numeric part and a twenty-digit number.
    for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b",
                             "v1.2.3", "1.2.x", "99999999999999999999.0.0", " 1.2.3"}) {
        EXPECT_FALSE(update::parse_semver(text)) << text;
    }
    // Ascending, as the standard's own example lists them.
    const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                               "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1.0", "2.0.0"};
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        EXPECT_TRUE(update::precedence(*update::parse_semver(ascending[i]), *update::parse_semver(ascending[i + 1])) < 0)
            << ascending[i] << " < " << ascending[i + 1];
    }
    // Build metadata after + plays no part in precedence.
    EXPECT_TRUE(update::precedence(*update::parse_semver("1.0.0+a"), *update::parse_semver("1.0.0+b")) == 0);
    // without_v drops every leading v, not just one.
    EXPECT_EQ(update::without_v("vv1.0.0"), "1.0.0");
}

TEST(UpdateAddress, HttpsOrLoopbackOnly) {
    for (const char* url : {"https://quillmere.example/x.json", "http://127.0.0.1:9/x", "http://127.1.2.3/x",
                            "http://[::1]:8/x", "http://localhost/x"}) {
        EXPECT_TRUE(update::allowed_address(url)) << url;
    }
    for (const char* url : {"http://quillmere.example/x.json", "http://128.0.0.1/x", "ftp://127.0.0.1/x",
                            "file:///etc/passwd", "not a url", "http://localhost.example.com/x"}) {
        EXPECT_FALSE(update::allowed_address(url)) << url;
    }
}

// A manual check against each kind of answer: what stays pending, what the
// menu line reads, and what the person is told.
TEST(UpdateCheck, ManualCheckOutcomes) {
    // The first platform key wins: the newer-version case lists every key and expects the front
    // key's URL. The back key is used for a manifest that lists only that key.
    const std::string here = update::platform_keys().back();
    const std::string here_app = update::platform_keys().front();
    struct Case {
        const char* name;
        std::function<FakeResponse()> answer;
        std::optional<std::string> pending;       // the version pending afterwards
        std::optional<std::string> url;           // and its archive's address
        std::string title, body;                  // the notification
    };
    const Case cases[] = {
        {"204 drops a pending update", [] { return FakeResponse::text(204, ""); }, std::nullopt, std::nullopt,
         "Quillmere is up to date", up_to_date_body},
        {"404", [] { return FakeResponse::text(404, "gone"); }, "0.1.0", std::nullopt, "Couldn’t check for updates",
         no_release},
        {"500", [] { return FakeResponse::text(500, "oops"); }, "0.1.0", std::nullopt, "Couldn’t check for updates",
         no_release},
        {"the same version", [] { return json_answer(manifest("0.6.9")); }, std::nullopt, std::nullopt,
         "Quillmere is up to date", up_to_date_body},
        {"an older version", [] { return json_answer(manifest("0.6.8")); }, std::nullopt, std::nullopt,
         "Quillmere is up to date", up_to_date_body},
        {"a newer version", [] { return json_answer(manifest("0.7.0")); }, "0.7.0",
         "https://example.com/" + here_app + ".tar.gz", "Quillmere 0.7.0 is available", available_body},
        {"a leading v", [] { return json_answer(manifest("v0.7.0")); }, "0.7.0", std::nullopt,
         "Quillmere 0.7.0 is available", available_body},
        {"the version as \"name\"",
         [] {
             Json m = manifest("0.7.2");
             m.erase("version");
             m["name"] = "0.7.2";
             return json_answer(m);
         },
         "0.7.2", std::nullopt, "Quillmere 0.7.2 is available", available_body},
        {"a pre-release of a newer version", [] { return json_answer(manifest("0.7.0-beta.1")); }, "0.7.0-beta.1",
         std::nullopt, "Quillmere 0.7.0-beta.1 is available", available_body},
        {"a pre-release of this version", [] { return json_answer(manifest("0.6.9-rc.1")); }, std::nullopt,
         std::nullopt, "Quillmere is up to date", up_to_date_body},
        {"no entry for this platform",
         [] {
             Json m = manifest("0.7.0");
             m["platforms"] = {{"darwin-x86_64", {{"url", "https://x/y"}, {"signature", "s"}}}};
             return json_answer(m);
         },
         "0.1.0", std::nullopt, "Couldn’t check for updates", no_release},
        {"only the plain platform key",
         [here] {
             Json m = manifest("0.7.0");
             m["platforms"] = {{here, {{"url", "https://x/plain"}, {"signature", "s"}}}};
             return json_answer(m);
         },
         "0.7.0", "https://x/plain", "Quillmere 0.7.0 is available", available_body},
        {"one archive for every platform",
         [] { return json_answer({{"version", "0.7.0"}, {"url", "https://x/all"}, {"signature", "s"}}); }, "0.7.0",
         "https://x/all", "Quillmere 0.7.0 is available", available_body},
        {"bad JSON", [] { return FakeResponse::text(200, "{\"version\": "); }, "0.1.0", std::nullopt,
         "Couldn’t check for updates", "The release manifest is not a JSON object."},
        {"no version", [] { return json_answer({{"url", "https://x/all"}, {"signature", "s"}}); }, "0.1.0",
         std::nullopt, "Couldn’t check for updates", "The release manifest names no version."},
        {"an entry without a signature",
         [] { return json_answer({{"version", "0.7.0"}, {"url", "https://x/all"}}); }, "0.1.0", std::nullopt,
         "Couldn’t check for updates", "The release manifest has no \"signature\" text."},
    };
    // Every case starts from the same state, 0.1.0 pending with an earlier install error, so each
    // outcome shows whether a check keeps, replaces or drops the pending update.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.answer(c.answer);
        rig.updates.pending.set(update::PendingUpdate{"0.1.0", "https://x/old", "s"});
        rig.updates.pending_version.set("0.1.0");
        rig.updates.install_error.set("an earlier failure");
        testing::internal::CaptureStderr();
        // stderr is captured around the check because only a failed check writes there, with the
        // same words the notification shows.
        update::check(rig.host, true);
        const std::string errors = testing::internal::GetCapturedStderr();

        EXPECT_EQ(rig.updates.pending_version.get(), c.pending);
        const auto pending = rig.updates.pending.get();
        EXPECT_EQ(pending ? std::optional(pending->version) : std::nullopt, c.pending);
        if (c.url) {
            EXPECT_EQ(pending->url, *c.url);
        }
        EXPECT_EQ(rig.sink.notifications(), (std::vector<AppNotification>{{c.title, c.body, "/"}}));
        const bool failed = c.title == "Couldn’t check for updates";
        EXPECT_EQ(errors, failed ? "quillmere-app: the update check failed: " + c.body + "\n" : "");
        // A found update is a pending version other than the seeded 0.1.0. A 204 or a manifest
        // that isn't newer drops the pending update yet leaves the install error, since only a
        // found update clears it.
        const bool found = c.pending && *c.pending != "0.1.0";
        EXPECT_EQ(rig.updates.install_error.get().has_value(), !found) << "only an update clears it";
        EXPECT_FALSE(rig.updates.checking.get());
        EXPECT_NE(rig.updates.last_check.get(), 0u);
        const std::string kept = "Install Quillmere 0.1.0 again (an earlier failure)";
        const std::string after = !c.pending ? "Check for updates…"
                                  : found    ? "Install Quillmere " + *c.pending + " and restart"
                                             : kept;
        // Each check redraws twice. The first redraw still shows the seeded failed install, as a
        // pending update with an error outranks Checking for updates…. The second shows the
        // result, e.g. the same version ends on Check for updates… and 404 keeps the 0.1.0 line.
        EXPECT_EQ(rig.sink.menu_lines(), (std::vector<std::string>{kept, after}));
    }
}

TEST(UpdateCheck, AsksForJsonWithoutProxyOrExtraHeaders) {
    Rig rig;
    rig.answer([] { return FakeResponse::text(204, ""); });
    // Both proxy variables name a local port with no proxy behind it. Exactly one request reaching
    // the fake service shows they were not used.
    testing_support::ScopedEnv proxy("http_proxy", "http://127.0.0.1:9");
    testing_support::ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:9");
    ASSERT_TRUE(update::find_update(rig.host.settings));
    const auto requests = rig.service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    ASSERT_NE(requests[0].header("Accept"), nullptr);
    EXPECT_EQ(*requests[0].header("Accept"), "application/json");
    // Host and Accept are the only headers allowed, so any header a client library adds by default
    // fails here.
    for (const auto& [name, value] : requests[0].headers) {
        EXPECT_TRUE(name == "Host" || name == "Accept") << name << ": " << value;
    }
}

TEST(UpdateCheck, FailuresOfTheRequestByClass) {
    // The service made here is gone once the lambda returns, leaving an address with nothing
    // behind it for the closed-port case.
    const std::string closed = [] {
        FakeService gone;
        return gone.url();
    }();

    struct Case {
        const char* name;
        std::function<FakeResponse()> answer;
        std::optional<std::string> url;  // another manifest address
        std::chrono::milliseconds request_limit, read_limit;
        std::function<std::string()> sentence;
    };
    // Six failures map to three sentences. A stall under either limit gives the timeout words. A
    // closed port and endless redirects give unreachable. Plain http to another host, directly or
    // through a redirect, gives the refusal.
    const Case cases[] = {
        {"stalls past the request's limit", [] { return FakeResponse::silent(); }, std::nullopt, 1s, 30s, timed_out},
        {"stalls past the read limit", [] { return FakeResponse::silent(); }, std::nullopt, 30s, 1s, timed_out},
        {"a closed port", nullptr, closed + "/latest.json", 30s, 30s, unreachable},
        {"http on a host that is not loopback", nullptr, plain_http, 30s, 30s, refused_http},
        {"a redirect to plain http elsewhere", [] { return redirect(302, plain_http); }, std::nullopt, 30s, 30s,
         refused_http},
        {"redirects without end", [] { return redirect(301, "/latest.json"); }, std::nullopt, 30s, 30s, unreachable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // Cases without an answer register no route; their address fails before a route would
        // matter.
        if (c.answer) rig.answer(c.answer);
        if (c.url) rig.host.settings.endpoints = {*c.url};
        rig.host.settings.request_limit = c.request_limit;
        rig.host.settings.read_limit = c.read_limit;
        const auto found = update::find_update(rig.host.settings);
        ASSERT_FALSE(found);
        EXPECT_EQ(update::words(found.error()), c.sentence());
    }
}

TEST(UpdateCheck, FollowsRedirectsAndTriesTheNextAddress) {
    Rig rig;
    rig.service.route("GET", "/moved.json", [](const FakeRequest&) { return redirect(307, "/latest.json"); });
    rig.service.route("GET", "/down.json", [](const FakeRequest&) { return FakeResponse::text(503, ""); });
    rig.answer([] { return json_answer(manifest("0.7.0")); });
    // Addresses are tried in order: /down.json answers 503, so /moved.json is tried next, and its
    // 307 leads to /latest.json on the same service.
    rig.host.settings.endpoints = {rig.service.url() + "/down.json", rig.service.url() + "/moved.json"};
    const auto found = update::find_update(rig.host.settings);
    ASSERT_TRUE(found);
    // found holds a successful request whose result names an update, so both levels must be set
    // before version is read.
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->version, "0.7.0");
}

TEST(UpdateCheck, AnUntrustedCertificateIsRefused) {
    // The self-signed certificate is not trusted, and the failure is worded like a server that
    // can't be reached.
    FakeService service(testing_support::FakeTransport::tls_self_signed);
    service.route("GET", "/latest.json", [](const FakeRequest&) { return json_answer(manifest("0.7.0")); });
    update::Settings settings;
    settings.endpoints = {service.url() + "/latest.json"};
    const auto found = update::find_update(settings);
    ASSERT_FALSE(found);
    EXPECT_EQ(update::words(found.error()), unreachable());
}

TEST(UpdateCheck, TellsOfAVersionOnceUnlessAskedOrNewer) {
    Rig rig;
    std::string version = "0.7.0";
    rig.answer([&version] { return json_answer(manifest(version)); });
    // The first automatic check tells of 0.7.0 and the second stays silent. The manual check tells
    // again, and the newer 0.7.1 is told without being asked.
    update::check(rig.host, false);
    update::check(rig.host, false);
    update::check(rig.host, true);
    version = "0.7.1";
    update::check(rig.host, false);
    const auto titles = [&] {
        std::vector<std::string> out;
        for (const auto& n : rig.sink.notifications()) out.push_back(n.title);
        return out;
    }();
    EXPECT_EQ(titles, (std::vector<std::string>{"Quillmere 0.7.0 is available", "Quillmere 0.7.0 is available",
                                                "Quillmere 0.7.1 is available"}));
    EXPECT_EQ(rig.updates.notified_version.get(), "0.7.1");
}

TEST(UpdateCheck, OnlyAManualFailureIsShown) {
    for (bool manual : {false, true}) {
        SCOPED_TRACE(manual ? "manual" : "automatic");
        Rig rig;
        // One sleep is allowed: the loop's first sleep returns, it checks for launch, and the next
        // sleep ends it. No route is set, and the expected words are those a 404 or 500 answer
        // gives.
        FakeClock clock(1'000'000, 1);
        rig.host.clock = clock.clock();
        testing::internal::CaptureStderr();
        if (manual) {
            update::check(rig.host, true);
        } else {
            update::check_loop(rig.host);
        }
        const std::string errors = testing::internal::GetCapturedStderr();
        const std::string failed = "quillmere-app: the update check failed: " + no_release + "\n";
        // Only the loop logs a reason line before the result.
        EXPECT_EQ(errors, manual ? failed : "quillmere-app: checking for updates (launch)\n" + failed);
        const auto shown = rig.sink.notifications();
        if (manual) {
            EXPECT_EQ(shown, (std::vector<AppNotification>{{"Couldn’t check for updates", no_release, "/"}}));
        } else {
            EXPECT_TRUE(shown.empty());
        }
        // With nothing pending, the line reads Checking for updates… during the check in both
        // modes.
        EXPECT_EQ(rig.sink.menu_lines(), (std::vector<std::string>{"Checking for updates…", "Check for updates…"}));
    }
}

TEST(UpdateCheck, TwoChecksTogetherRunOne) {
    Rig rig;
    rig.answer([] {
        auto r = json_answer(manifest("0.7.0"));
        r.delay = 500ms;
        return r;
    });
    // The answer is delayed by 500 ms, so the second check starts while the first is still waiting
    // for it.
    std::thread first([&] { update::check(rig.host, true); });
    ASSERT_TRUE(rig.service.wait_for_requests(1, 10s));
    update::check(rig.host, true);  // ends at once: the first still runs
    first.join();
    EXPECT_EQ(rig.service.request_count(), 1u);
    EXPECT_EQ(rig.sink.notifications().size(), 1u);
    // Only the first check redraws, once as it starts and once as it ends.
    EXPECT_EQ(rig.sink.menu_lines().size(), 2u);
}

TEST(UpdateCheckLoop, ReasonOfATick) {
    struct Case {
        std::uint64_t now, previous, last;
        std::optional<std::string> reason;
    };
    // Worked thresholds: a gap of 180,000 ms (3 minutes) or more since the previous tick gives
    // woke. A gap of 21,600,000 ms (6 hours) since the last check gives the regular check. A last
    // check of 0 means none yet, so launch. A previous of 0 means no earlier tick, so it never
    // gives woke. A clock earlier than both gives nothing.
    const std::uint64_t t = 1'800'000'000'000;
    const Case cases[] = {
        {t, 0, 0, "launch"},
        {t, t - 60'000, 0, "launch"},
        {t, t - 179'999, t - 1000, std::nullopt},
        {t, t - 180'000, t - 1000, "woke"},
        {t, 0, t - 21'599'999, std::nullopt},
        {t, t - 60'000, t - 21'600'000, "every 6 hours"},
        {t, t + 5000, t + 5000, std::nullopt},  // the clock went back
    };
    for (const Case& c : cases) {
        EXPECT_EQ(update::tick_reason(c.now, c.previous, c.last), c.reason) << c.now - c.previous << " " << c.now - c.last;
    }
}

// The loop over fake time: which ticks check, and why.
struct LoopRun {
    std::vector<std::pair<std::uint64_t, std::string>> checks;  // (fake time, reason) of each check
    std::vector<std::chrono::milliseconds> pauses;
};

// Reasons are parsed from the loop's stderr lines and paired, in order, with the fake times the
// requests arrived. The two counts must match, so a logged check without a request fails the test.
LoopRun run_loop(std::size_t sleeps, std::function<void(Rig&)> before = {},
                 std::vector<std::pair<std::size_t, std::uint64_t>> jumps = {}) {
    Rig rig;
    FakeClock clock(1000, sleeps);
    for (auto [index, extra] : jumps) clock.jump_at(index, extra);
    rig.host.clock = clock.clock();
    std::mutex mutex;
    std::vector<std::uint64_t> asked_at;
    testing::internal::CaptureStderr();
    // before runs with stderr already captured but before the route exists, so a request it makes
    // finds no /latest.json route.
    if (before) before(rig);
    // Records the fake time reached by the sleep that led to this check.
    rig.service.route("GET", "/latest.json", [&](const FakeRequest&) {
        std::lock_guard guard(mutex);
        asked_at.push_back(clock.now());
        return FakeResponse::text(204, "");
    });
    update::check_loop(rig.host);
    const std::string errors = testing::internal::GetCapturedStderr();
    std::lock_guard guard(mutex);
    LoopRun run;
    run.pauses = clock.pauses();
    std::size_t at = 0, n = 0;
    const std::string prefix = "quillmere-app: checking for updates (";
    while ((at = errors.find(prefix, at)) != std::string::npos) {
        at += prefix.size();
        const std::string reason = errors.substr(at, errors.find(')', at) - at);
        // A logged check with no matching request gets time 0, and the size check below reports
        // it.
        run.checks.emplace_back(n < asked_at.size() ? asked_at[n] : 0, reason);
        ++n;
    }
    EXPECT_EQ(run.checks.size(), asked_at.size()) << errors;
    return run;
}

TEST(UpdateCheckLoop, LaunchThenEverySixHoursAfterTheCheck) {
    const auto run = run_loop(400);
    ASSERT_GE(run.pauses.size(), 2u);
    // The first pause is 10 s and later ones 60 s. From 1000 the launch check runs at 11,000, and
    // after 360 more pauses of 60 s it runs again at 11,000 + 21,600,000. 400 sleeps reach past
    // that but not as far as a third check.
    EXPECT_EQ(run.pauses[0], 10s);
    EXPECT_EQ(run.pauses[1], 60s);
    using Check = std::pair<std::uint64_t, std::string>;
    EXPECT_EQ(run.checks, (std::vector<Check>{{11'000, "launch"}, {11'000 + 21'600'000, "every 6 hours"}}));
}

TEST(UpdateCheckLoop, AManualCheckBeforeTheFirstTickCountsAsTheLast) {
    // The manual check sets the last check time, so five sleeps (250 s of fake time) bring no tick
    // late enough for launch, woke or six hours.
    const auto run = run_loop(5, [](Rig& rig) { update::check(rig.host, true); });
    EXPECT_TRUE(run.checks.empty());
}

TEST(UpdateCheckLoop, ATickLateByTenMinutesSaysWoke) {
    // Sleep 0 is the first 10 s; sleep 3 comes back 10 minutes late.
    const auto run = run_loop(6, {}, {{3, 600'000}});
    using Check = std::pair<std::uint64_t, std::string>;
    // Sleep 3 ends 660 s after sleep 2, at 131,000 + 660,000 = 791,000, well over the 180 s that
    // means woke. The launch check keeps the six-hour rule from firing.
    EXPECT_EQ(run.checks, (std::vector<Check>{{11'000, "launch"}, {11'000 + 3 * 60'000 + 600'000, "woke"}}));
}

}  // namespace
