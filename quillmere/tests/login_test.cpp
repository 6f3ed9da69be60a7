/*
 * Checks sign-in against FakeService and FakeAuthServer, with a scripted browser following the
 * authorization URL. It covers the pure URL builders (signed_in_url, resource_for,
 * authorization_url), PKCE values, and the full login. It also covers how each refusal ends on the
 * connected page, issuer checks, revoking tokens for the wrong space, failures before the browser
 * is involved, the wait limit and open_browser. login_and_close runs oauth::login as a coroutine
 * whose on_url hook records the URL and starts the browser. sign_in drives that coroutine with
 * run_async and then collects what the browser saw.
 */
#include <gtest/gtest.h>

#include <future>

#include "oauth/auth_server.h"
#include "oauth/browser.h"
#include "oauth/login.h"
#include "support/fake_auth.h"
#include "support/fake_service.h"
#include "support/resident_process.h"
#include "support/run_async.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "util/addresses.h"
#include "util/encoding.h"
#include "util/files.h"
#include "util/tokens.h"

using testing_support::BrowserTrip;
using testing_support::FakeAuthServer;
using testing_support::FakeAuthSettings;
using testing_support::FakeRequest;
using testing_support::FakeResponse;
using testing_support::FakeService;
using testing_support::FakeSpace;
using testing_support::ScopedEnv;
using testing_support::TempHome;
using testing_support::run_async;
using util::Json;
using Kind = oauth::LoginAsk::Kind;
using namespace std::chrono_literals;

namespace {

// What a sign-in came to, with the listener it may hand back already closed.
struct LoginOutcome {
    std::vector<oauth::SpaceTokens> spaces;
    std::optional<std::string> failure;
    // Set from whether a failed login's error carries the listener. The refusal tests expect it
    // only for via_app sign-ins.
    bool listener_handed_back = false;
    // The address given to on_url; left empty when login fails before any browser step.
    std::string url;
    // Stays default-constructed when on_url never ran.
    BrowserTrip trip;
};

// browser and url are shared pointers because on_url holds copies, and sign_in reads them after
// the coroutine has finished. The browser runs on its own thread so it can call the listener while
// login is still waiting for the callback.
boost::asio::awaitable<LoginOutcome> login_and_close(std::string site, oauth::LoginAsk ask, bool via_app,
                                                     std::shared_ptr<std::future<BrowserTrip>> browser,
                                                     std::shared_ptr<std::string> url) {
    auto on_url = [browser, url](const std::string& address) {
        *url = address;
        *browser = std::async(std::launch::async, [address] { return testing_support::play_browser(address); });
    };
    auto result = co_await oauth::login(site, ask, on_url, via_app, false);
    LoginOutcome outcome;
    if (result) {
        outcome.spaces = std::move(*result);
    } else {
        outcome.failure = result.error().message;
        // Whether the error gave back the listener is recorded here.
        outcome.listener_handed_back = result.error().listener.has_value();
    }
    co_return outcome;
}

// A sign-in whose browser never comes back; its failure text.
boost::asio::awaitable<std::string> login_without_browser(std::string site, std::shared_ptr<std::string> url) {
    // on_url only records the address and nobody visits it, so login can end only through its wait
    // limit.
    auto on_url = [url](const std::string& address) { *url = address; };
    oauth::LoginAsk all;
    auto result = co_await oauth::login(site, all, on_url, true, false);
    // "signed in" is just a marker that makes an unexpected success show up in the comparison.
    co_return result ? std::string("signed in") : result.error().message;
}

// Runs a sign-in at the fake site while a browser follows its URL.
LoginOutcome sign_in(const FakeService& site, oauth::LoginAsk ask = {}, bool via_app = false) {
    // The future stays invalid if on_url never runs; the valid() check below skips get() in that
    // case.
    auto browser = std::make_shared<std::future<BrowserTrip>>();
    auto url = std::make_shared<std::string>();
    LoginOutcome outcome = run_async(login_and_close(site.url(), std::move(ask), via_app, browser, url));
    if (browser->valid()) outcome.trip = browser->get();
    outcome.url = *url;
    return outcome;
}

// Gives the first request with that path, or requests.size() when none has it.
std::size_t index_of(const std::vector<FakeRequest>& requests, const std::string& path) {
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (requests[i].path == path) return i;
    }
    return requests.size();
}

// The pairs of a URL's query in their order, decoded.
std::vector<std::pair<std::string, std::string>> pairs_of(const std::string& url) {
    std::vector<std::pair<std::string, std::string>> out;
    std::string_view query(url);
    query.remove_prefix(query.find('?') + 1);
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        auto eq = pair.find('=');
        out.emplace_back(util::form_decode(pair.substr(0, eq)), util::form_decode(pair.substr(eq + 1)));
        query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    }
    return out;
}

}  // namespace

// Each space contributes a space/name pair: the slug when set, else the id. The name falls back to
// "Personal" for the personal space and to the id otherwise. via is "app" or "cli" from the flag,
// a trailing slash on the site is not doubled, and an empty list leaves only via.
TEST(SignedInUrl, OnePairPerSpaceThenVia) {
    oauth::SpaceTokens personal;
    personal.space = "personal";
    oauth::SpaceTokens acme;
    acme.space = "T0123";
    acme.slug = "acme";
    acme.name = "Acme Inc";
    oauth::SpaceTokens bare;
    bare.space = "T999";

    EXPECT_EQ(oauth::signed_in_url("https://site.example/", {personal, acme}, false),
              "https://site.example/quillmere/connected?"
              "space=personal&name=Personal&space=acme&name=Acme+Inc&via=cli");
    EXPECT_EQ(oauth::signed_in_url("https://site.example", {bare}, true),
              "https://site.example/quillmere/connected?space=T999&name=T999&via=app");
    EXPECT_EQ(oauth::signed_in_url("https://site.example", {}, true),
              "https://site.example/quillmere/connected?via=app");
}

// Fixed PKCE values ("C" as challenge, "S" as state) make the URL predictable. The resource is the
// base without its trailing slash for all-spaces and team asks, /personal for the personal space,
// and /t/<id> for a space id. ask_for_team trims blanks, treats "personal" as the personal space,
// and turns a blank team into all_spaces.
TEST(LoginAsk, ResourceAndExtraPairOfEachKind) {
    ScopedEnv base("QUILLMERE_MCP_BASE", "https://svc.example/mcp/");
    oauth::Pkce pkce{"v", "C", "S"};
    struct Case {
        oauth::LoginAsk ask;
        std::string resource;
        std::vector<std::pair<std::string, std::string>> extra;
    } cases[] = {
        {{}, "https://svc.example/mcp", {{"dv_spaces", "all"}}},
        {oauth::ask_for_team("  acme "), "https://svc.example/mcp", {{"space", "acme"}}},
        {oauth::ask_for_team("personal"), "https://svc.example/mcp/personal", {}},
        {{Kind::space, "personal"}, "https://svc.example/mcp/personal", {}},
        {{Kind::space, "T1"}, "https://svc.example/mcp/t/T1", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(oauth::resource_for(c.ask), c.resource) << c.ask.text;
        const std::string url = oauth::authorization_url("https://site.example/authorize", "cid",
                                                         "http://127.0.0.1:5/callback", pkce, c.resource, "inst", c.ask);
        std::vector<std::pair<std::string, std::string>> expected = {
            {"response_type", "code"},     {"client_id", "cid"},
            {"redirect_uri", "http://127.0.0.1:5/callback"},
            {"code_challenge", "C"},       {"code_challenge_method", "S256"},
            {"state", "S"},                {"resource", c.resource},
            {"scope", "events:read events:subscribe"},
            {"dv_install", "inst"},
        };
        expected.insert(expected.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(pairs_of(url), expected) << c.ask.text;
        // Beyond the decoded pairs, this checks the raw encoding: ':' as %3A and a space as '+'.
        EXPECT_TRUE(url.starts_with("https://site.example/authorize?response_type=code&"));
        EXPECT_NE(url.find("&scope=events%3Aread+events%3Asubscribe&"), std::string::npos);
    }
    EXPECT_EQ(oauth::ask_for_team(" \t").kind, Kind::all_spaces);
}

// Two calls must differ. The 43-character challenge is the unpadded base64url of the 32-byte
// SHA-256: 256 bits in 6-bit characters rounds up to 43.
TEST(LoginAsk, PkceIsFreshUrlSafeAndOfTheRightLengths) {
    const auto a = oauth::make_pkce();
    const auto b = oauth::make_pkce();
    EXPECT_NE(a.verifier, b.verifier);
    EXPECT_NE(a.state, b.state);
    EXPECT_EQ(a.verifier.size(), 64u);
    EXPECT_EQ(a.challenge.size(), 43u);
    EXPECT_EQ(a.state.size(), 24u);
    for (const auto& text : {a.verifier, a.challenge, a.state}) {
        EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
    }
    EXPECT_EQ(a.challenge, util::base64url(util::sha256(a.verifier)));
}

// The default ask yields both spaces. The client id from registration is stored under the issuer.
// The token request comes right before the browser's visit to the connected page, so the browser
// is sent on only after the code has been exchanged.
TEST(Login, GrantsEverySpaceAndSendsTheBrowserToTheConnectedPage) {
    TempHome home;
    FakeService site;
    FakeAuthServer auth(site);
    const auto outcome = sign_in(site);
    ASSERT_FALSE(outcome.failure) << *outcome.failure;
    ASSERT_EQ(outcome.spaces.size(), 2u);
    EXPECT_EQ(outcome.spaces[0].space, "personal");
    EXPECT_EQ(outcome.spaces[1].space, "t_acme");
    EXPECT_EQ(outcome.spaces[1].client_id, "client-1");
    EXPECT_EQ(outcome.trip.status, 200u);
    EXPECT_EQ(outcome.trip.ended_at,
              site.url() + "/quillmere/connected?space=personal&name=Personal&space=acme&name=Acme+Inc&via=cli");
    EXPECT_EQ(util::json_str(oauth::read_client_registrations(), auth.issuer()), "client-1");
    // The code went back with the verifier and the redirect URI the fake checked.
    EXPECT_EQ(index_of(site.requests(), testing_support::kTokenPath) + 1,
              index_of(site.requests(), testing_support::kConnectedPath));
}

// Each refusal runs in both modes and maps to a message and an error code. access_denied alone
// gives "denied", and dv_reason not_member gives "not_member". Any other reason gives "failed"
// with the site's error text, preferring error_description. A foreign issuer gives "failed",
// invalid_grant gives "expired", and token answers without a usable grant report their status.
TEST(Login, RefusalsEndAtTheConnectedPageWithTheirCode) {
    TempHome home;
    const std::string host = util::site_host();
    struct Case {
        std::function<void(FakeAuthSettings&)> setup;
        std::string message;
        std::string code;
    } cases[] = {
        {[](FakeAuthSettings& s) { s.refusal = util::QueryPairs{{"error", "access_denied"}}; }, "You did not allow it.",
         "denied"},
        {[](FakeAuthSettings& s) { s.refusal = util::QueryPairs{{"error", "access_denied"}, {"dv_reason", "not_member"}}; },
         "That team isn't one of yours: you're not in it (or it no longer exists).", "not_member"},
        {[](FakeAuthSettings& s) { s.refusal = util::QueryPairs{{"error", "access_denied"}, {"dv_reason", "gone"}}; },
         host + " said: access_denied", "failed"},
        {[](FakeAuthSettings& s) {
             s.refusal = util::QueryPairs{{"error", "server_error"}, {"error_description", "Down & out"}};
         },
         host + " said: Down & out", "failed"},
        {[](FakeAuthSettings& s) { s.callback_iss = "https://other.example"; },
         "The answer came from another issuer. Run login again.", "failed"},
        {[](FakeAuthSettings& s) {
             s.code_answer = FakeResponse::json(400, Json::object({{"error", "invalid_grant"}}));
         },
         host + " did not give a token (invalid_grant).", "expired"},
        {[](FakeAuthSettings& s) {
             s.code_answer = FakeResponse::json(200, Json::object({{"access_token", "a"}, {"expires_in", 5}}));
         },
         host + " did not give a token (200).", "failed"},
        {[](FakeAuthSettings& s) {
             s.code_answer = FakeResponse::json(500, Json::object({{"error", "e"}, {"error_description", 7}}));
         },
         host + " did not give a token (500).", "failed"},
    };
    for (const auto& c : cases) {
        for (bool via_app : {false, true}) {
            FakeService site;
            FakeAuthServer auth(site);
            auth.configure(c.setup);
            const auto outcome = sign_in(site, {}, via_app);
            ASSERT_TRUE(outcome.failure) << c.message;
            EXPECT_EQ(*outcome.failure, c.message);
            // Only the via_app flow hands the listener back.
            EXPECT_EQ(outcome.listener_handed_back, via_app);
            std::string page = site.url() + "/quillmere/connected?error=" + c.code;
            if (via_app) {
                const auto port = util::query_pairs(outcome.url.substr(outcome.url.find('?') + 1)).at("redirect_uri");
                page += "&retry=" + util::form_encode(port.substr(0, port.size() - 9) + "/again");
            }
            EXPECT_EQ(outcome.trip.ended_at, page) << c.message;
        }
    }
}

// Trailing slashes on the callback's iss still match the issuer, and a callback without iss is
// accepted.
TEST(Login, IssuerWithATrailingSlashIsTheSameIssuer) {
    TempHome home;
    FakeService site;
    FakeAuthServer auth(site);
    auth.configure([&](FakeAuthSettings& s) { s.callback_iss = auth.issuer() + "//"; });
    EXPECT_FALSE(sign_in(site).failure);
    auth.configure([&](FakeAuthSettings& s) { s.send_iss = false; });
    EXPECT_FALSE(sign_in(site).failure);
}

// Asked for acme but granted another space, login fails with that space's name. Every refresh
// token issued, the personal one included, is revoked, and both revocations come before the
// browser reaches the connected page.
TEST(Login, TokensForAnotherSpaceAreRevokedBeforeTheBrowserHearsOfIt) {
    TempHome home;
    FakeService site;
    FakeAuthServer auth(site);
    auth.configure([](FakeAuthSettings& s) {
        s.grant_as = std::vector<FakeSpace>{{"t_other", "other", "Other Co"}, {"personal", "", ""}};
    });
    const auto outcome = sign_in(site, oauth::ask_for_team("acme"));
    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(*outcome.failure, "That connection is for Other Co — not acme. Run login again and choose acme.");
    EXPECT_EQ(auth.revoked(), auth.issued_refresh_tokens());
    ASSERT_EQ(auth.revoked().size(), 2u);
    const auto requests = site.requests();
    std::vector<std::size_t> revocations;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (requests[i].path == testing_support::kRevokePath) revocations.push_back(i);
    }
    ASSERT_EQ(revocations.size(), 2u);
    EXPECT_LT(revocations.back(), index_of(requests, testing_support::kConnectedPath));
    EXPECT_EQ(outcome.trip.ended_at, site.url() + "/quillmere/connected?error=failed");

    // Asked for the space by id, the right tokens pass.
    auth.configure([](FakeAuthSettings& s) { s.grant_as.reset(); });
    // Asked for the space by id, the test expects tokens granted as t_acme to pass.
    const auto right = sign_in(site, {Kind::space, "t_acme"});
    ASSERT_FALSE(right.failure) << *right.failure;
    EXPECT_EQ(right.spaces.at(0).slug, "acme");
}

// With no auth server, metadata fails with 404 and the message names the site. Without
// registration_endpoint, login fails before on_url, so no browser is started.
TEST(Login, FailsBeforeTheBrowserWhenTheSiteCannotServe) {
    TempHome home;
    FakeService site;
    EXPECT_EQ(*sign_in(site).failure, site.url() + " cannot be reached (404).");
    FakeAuthServer auth(site);
    auth.edit_metadata([](Json& m) { m.erase("registration_endpoint"); });
    const auto outcome = sign_in(site);
    EXPECT_EQ(*outcome.failure, util::site_host() + " offers no way to register Quillmere as an app.");
    EXPECT_TRUE(outcome.url.empty());
}

TEST(Login, NobodyComingBackEndsTheWait) {
    TempHome home;
    // The wait is cut to 200 ms through the environment; the failure text keeps its fixed wording.
    ScopedEnv wait("QUILLMERE_LOGIN_WAIT_MS", "200");
    FakeService site;
    FakeAuthServer auth(site);
    auto url = std::make_shared<std::string>();
    const auto outcome = run_async(login_without_browser(site.url(), url));
    EXPECT_EQ(outcome, "Nobody allowed it within 10 minutes. Run login again.");
    // on_url was called before the wait began.
    EXPECT_FALSE(url->empty());
}

// A fake xdg-open first on PATH appends its arguments to "seen". Non-web schemes, an option-like
// "-h", a bare query and an empty string are refused without running it. The accepted URL arrives
// as one argument with its '&' intact. The test polls because the opener may write after
// open_browser returns.
TEST(OpenBrowser, HandsOnlyWebAddressesToTheOpener) {
    TempHome home;
    const auto bin = home.file("bin");
    const auto seen = home.file("seen");
    testing_support::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " + seen.string() + "\n");
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");

    for (const char* refused : {"file:///etc/passwd", "-h", "javascript:alert(1)", "?x=1", ""}) {
        EXPECT_FALSE(oauth::open_browser(refused)) << refused;
    }
    EXPECT_TRUE(oauth::open_browser("https://site.example/authorize?a=1&b=2"));
    ASSERT_TRUE(testing_support::wait_for_file(seen));
    EXPECT_TRUE(testing_support::wait_until([&] {
        return testing_support::read_file(seen) == "https://site.example/authorize?a=1&b=2\n";
    }));
}
