/*
 * Runs one sign-in from start to end: it discovers the authorization server, opens a loopback
 * listener whose address becomes the redirect URI, chooses a client id, and builds the
 * authorization URL with fresh PKCE values. It then waits for the browser to come back with the
 * matching state, turns a reported error or a foreign issuer into a Refusal, and exchanges the
 * code for per-space tokens. Tokens that do not match the asked team are revoked. The browser that
 * came back is always answered last, with the success page or with the error page whose code comes
 * from the Refusal.
 */
#include "oauth/login.h"

#include <cstdio>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "oauth/auth_server.h"
#include "oauth/browser.h"
#include "util/addresses.h"
#include "util/deadline.h"
#include "util/encoding.h"
#include "util/env.h"
#include "util/http.h"
#include "util/identity.h"
#include "util/print.h"
#include "util/text.h"
#include "util/tokens.h"

using util::Json;

namespace oauth {

namespace {

using namespace std::chrono_literals;

// Time limit of the code-for-token POST in exchange_code.
constexpr auto kExchangeLimit = 30s;
// Sent as the "scope" pair of every authorization URL, whatever the ask.
constexpr const char* kScope = "events:read events:subscribe";

// A failure after the browser came back: its code for the web site's page
// and the sentence for the person.
struct Refusal {
    std::string code;
    std::string text;
};

// A space ask whose text is "personal" counts too, so resource_for gives it the /personal resource
// before its own "/t/" branch is reached.
bool is_personal(const LoginAsk& ask) { return ask.kind != LoginAsk::Kind::all_spaces && ask.text == "personal"; }

// The refusal the browser's query reports, if any.
std::optional<Refusal> reported_refusal(const util::QueryMap& query) {
    const auto get = [&](const char* key) {
        auto found = query.find(key);
        return found == query.end() ? std::string() : found->second;
    };
    const std::string error = get("error");
    if (error.empty()) return std::nullopt;
    const std::string reason = get("dv_reason");
    if (error == "access_denied" && reason.empty()) return Refusal{"denied", "You did not allow it."};
    if (error == "access_denied" && reason == "not_member") {
        return Refusal{"not_member", "That team isn't one of yours: you're not in it (or it no longer exists)."};
    }
    const std::string description = get("error_description");
    return Refusal{"failed", fmt::format("{} said: {}", util::site_host(), description.empty() ? error : description)};
}

bool same_issuer(std::string_view a, std::string_view b) {
    return util::without_trailing_slashes(a) == util::without_trailing_slashes(b);
}

// The detail of an answer that granted nothing.
std::string no_token_detail(const Json& body, unsigned status) {
    for (const char* key : {"error_description", "error"}) {
        if (const Json* value = util::field(body, key)) {
            auto text = util::as_str(value);
            return text ? *text : std::to_string(status);
        }
    }
    return std::to_string(status);
}

// Either spaces is non-empty or refusal is set, never both; login relies on this when it reads
// spaces.front().
struct Exchange {
    std::vector<SpaceTokens> spaces;
    std::optional<Refusal> refusal;
};

// A failed send becomes a "cannot be reached" refusal. A body that is not JSON is read as empty
// Json. Grants are taken only from a 2xx answer, so a 2xx that grants no space is refused like an
// error. invalid_grant is reported as "expired" so that the site's page can tell a stale code from
// other failures.
boost::asio::awaitable<Exchange> exchange_code(const AuthServerMetadata& metadata, std::string code,
                                               const Pkce& pkce, std::string redirect_uri, std::string client_id,
                                               std::string resource) {
    util::HttpRequest request;
    request.method = "POST";
    request.url = util::json_str(metadata, "token_endpoint");
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = util::query_string({{"grant_type", "authorization_code"},
                                       {"code", code},
                                       {"code_verifier", pkce.verifier},
                                       {"redirect_uri", redirect_uri},
                                       {"client_id", client_id},
                                       {"resource", resource}});
    request.time_limit = kExchangeLimit;
    auto answer = co_await util::http_client().send(std::move(request));
    Exchange out;
    if (!answer) {
        out.refusal = Refusal{"failed", fmt::format("{} cannot be reached.", util::site_host())};
        co_return out;
    }
    const Json body = util::parse_json(answer->body).value_or(Json());
    if (answer->status >= 200 && answer->status <= 299) out.spaces = granted_spaces(body, client_id);
    if (out.spaces.empty()) {
        const bool expired = util::as_str(util::field(body, "error")) == "invalid_grant";
        out.refusal = Refusal{expired ? "expired" : "failed",
                              fmt::format("{} did not give a token ({}).", util::site_host(),
                                          no_token_detail(body, answer->status))};
    }
    co_return out;
}

// The browser's callback with the state, within the wait for the browser.
boost::asio::awaitable<util::Result<AcceptedRequest>> wait_for_browser(LoopbackListener& listener, std::string state) {
    // The deadline is fixed before the wait starts, so the whole wait is bounded by browser_wait,
    // including requests refused along the way.
    const auto until = std::chrono::steady_clock::now() + browser_wait();
    auto callback = check_redirect(listener, std::move(state));
    auto came_back = co_await util::until_deadline(until, std::move(callback));
    // An accept failure inside check_redirect comes back here as its own error; only the deadline
    // passing first gets the time-out sentence.
    if (came_back) co_return std::move(*came_back);
    co_return util::fail("Nobody allowed it within 10 minutes. Run login again.");
}

// For failures before the browser came back: no listener is handed to the caller.
LoginResult failed(std::string message) { return std::unexpected(LoginFailure{std::move(message), std::nullopt}); }

}  // namespace

// Whitespace-only input asks for all spaces. For example, "  acme " becomes a team ask for "acme".
LoginAsk ask_for_team(std::string_view typed) {
    std::string text = util::trim(typed);
    if (text.empty()) return {};
    return {LoginAsk::Kind::team, std::move(text)};
}

// With base B: "personal" gives B/personal, a space ask "s1" gives B/t/s1, and a team or
// all-spaces ask gives B itself.
std::string resource_for(const LoginAsk& ask) {
    if (is_personal(ask)) return util::mcp_base() + "/personal";
    if (ask.kind == LoginAsk::Kind::space) return util::mcp_base() + "/t/" + ask.text;
    return util::mcp_base();
}

// SHA-256 gives 32 bytes, which encode to 43 unpadded base64url characters.
std::string code_challenge(std::string_view verifier) { return util::base64url(util::sha256(verifier)); }

Pkce make_pkce() {
    Pkce pkce;
    // 48 random bytes encode to 64 characters, and the 18 bytes of the state below encode to 24.
    pkce.verifier = util::base64url(util::random_bytes(48));
    pkce.challenge = code_challenge(pkce.verifier);
    pkce.state = util::base64url(util::random_bytes(18));
    return pkce;
}

std::string authorization_url(std::string_view endpoint, std::string_view client_id, std::string_view redirect_uri,
                              const Pkce& pkce, std::string_view resource, std::string_view install,
                              const LoginAsk& ask) {
    util::QueryPairs pairs{
        {"response_type", "code"},
        {"client_id", std::string(client_id)},
        {"redirect_uri", std::string(redirect_uri)},
        {"code_challenge", pkce.challenge},
        {"code_challenge_method", "S256"},
        {"state", pkce.state},
        {"resource", std::string(resource)},
        {"scope", kScope},
        {"dv_install", std::string(install)},
    };
    // A space ask and the "personal" team add no pair here; the resource alone names them.
    if (ask.kind == LoginAsk::Kind::all_spaces) pairs.emplace_back("dv_spaces", "all");
    else if (ask.kind == LoginAsk::Kind::team && ask.text != "personal") pairs.emplace_back("space", ask.text);
    return fmt::format("{}?{}", endpoint, util::query_string(pairs));
}

// The slug is preferred for "space". "name" falls back to the id, with "personal" shown as
// "Personal"; for example, a personal space with no slug or name gives
// space=personal&name=Personal.
std::string signed_in_url(std::string_view site, const std::vector<SpaceTokens>& spaces, bool via_app) {
    util::QueryPairs pairs;
    for (const auto& space : spaces) {
        std::string shown_id = space.space == "personal" ? "Personal" : space.space;
        pairs.emplace_back("space", space.slug.empty() ? space.space : space.slug);
        pairs.emplace_back("name", space.name.empty() ? shown_id : space.name);
    }
    pairs.emplace_back("via", via_app ? "app" : "cli");
    return std::string(util::without_trailing_slashes(site)) + "/quillmere/connected?" + util::query_string(pairs);
}

std::chrono::milliseconds browser_wait() {
    // Negative values are clamped to 0; the default 600000 ms is the 10 minutes of the time-out
    // message.
    return std::chrono::milliseconds(std::max<std::int64_t>(util::env_ms("QUILLMERE_LOGIN_WAIT_MS", 600'000), 0));
}

boost::asio::awaitable<LoginResult> login(std::string site, LoginAsk ask, UrlCallback on_url, bool via_app,
                                          bool open) {
    auto metadata = co_await discover(site);
    // Each co_await is followed by a cancellation check, so a cancelled login stops before its
    // next step.
    co_await util::stop_if_cancelled();
    if (!metadata) co_return failed(metadata.error());

    auto executor = co_await boost::asio::this_coro::executor;
    // The listener must exist before the client is chosen, because its redirect URI is an input of
    // choose_client_id and of the authorization URL.
    auto listener = open_listener(executor);
    if (!listener) co_return failed(listener.error());
    const std::string redirect_uri = listener->redirect_uri();
    const std::string resource = resource_for(ask);

    auto client_id = co_await choose_client_id(*metadata, redirect_uri, resource);
    co_await util::stop_if_cancelled();
    if (!client_id) co_return failed(client_id.error());

    const Pkce pkce = make_pkce();
    const std::string install = util::install_id();
    const std::string url = authorization_url(util::json_str(*metadata, "authorization_endpoint"), *client_id,
                                              redirect_uri, pkce, resource, install, ask);
    if (on_url) on_url(url);
    // A browser that does not open is no failure: the URL was shown.
    if (open) (void)open_browser(url);

    auto came_back = co_await wait_for_browser(*listener, pkce.state);
    co_await util::stop_if_cancelled();
    if (!came_back) co_return failed(came_back.error());
    AcceptedRequest browser = std::move(*came_back);

    // An error reported by the browser takes precedence. The issuer is compared only when "iss" is
    // present and non-empty; a missing iss is accepted.
    std::optional<Refusal> refusal = reported_refusal(browser.query);
    const auto iss = browser.query.find("iss");
    if (!refusal && iss != browser.query.end() && !iss->second.empty() &&
        !same_issuer(iss->second, util::json_str(*metadata, "issuer"))) {
        refusal = Refusal{"failed", "The answer came from another issuer. Run login again."};
    }

    std::vector<SpaceTokens> spaces;
    if (!refusal) {
        const auto code = browser.query.find("code");
        // A missing code is sent as an empty string; the server's refusal then comes back through
        // exchange_code.
        std::string code_text = code == browser.query.end() ? std::string() : code->second;
        auto exchanged = co_await exchange_code(*metadata, std::move(code_text), pkce, redirect_uri, *client_id,
                                                resource);
        co_await util::stop_if_cancelled();
        spaces = std::move(exchanged.spaces);
        refusal = std::move(exchanged.refusal);
    }

    // Only team and space asks are checked. spaces is non-empty here because exchange_code sets a
    // refusal whenever it grants nothing.
    if (!refusal && ask.kind != LoginAsk::Kind::all_spaces) {
        const auto& first = spaces.front();
        // Only the first granted space's access token and slug are compared with the typed text.
        if (!util::token_is_for(ask.text, util::token_claims(first.access_token), first.slug)) {
            // Tokens for a space nobody asked for are given back at once.
            for (const auto& space : spaces) {
                co_await util::stop_if_cancelled();
                co_await revoke(*metadata, space.refresh_token, *client_id);
            }
            co_await util::stop_if_cancelled();
            const std::string shown = first.name.empty() ? "another space" : first.name;
            refusal = Refusal{"failed", fmt::format("That connection is for {} — not {}. Run login again and choose {}.",
                                                    shown, ask.text, ask.text)};
        }
    }

    if (!refusal) {
        std::string location = signed_in_url(site, spaces, via_app);
        co_await answer_redirect(browser.connection, std::move(location));
        co_return spaces;
    }
    // Only the application's sign-in gets a retry address, and it also keeps the listener, so that
    // a later read_redirect can wait on /again.
    std::optional<std::string> retry;
    if (via_app) retry = listener->retry_url();
    std::string location = util::connected_url(site, refusal->code, retry);
    co_await answer_redirect(browser.connection, std::move(location));
    LoginFailure failure{std::move(refusal->text), std::nullopt};
    if (via_app) failure.listener = std::move(*listener);
    co_return std::unexpected(std::move(failure));
}

void print_open_line(std::string_view typed, bool open, std::string_view url) {
    // Without `open` the line says that the browser will not open. The flush puts the URL on
    // screen before the long wait for the browser.
    const std::string line =
        fmt::format("Open this to allow Quillmere for {} (it opens by itself{}):\n{}\n",
                    typed.empty() ? std::string_view("your Dovralin spaces") : typed, open ? "" : " — no, --no-browser", url);
    util::print_out(line);
    std::fflush(stdout);
}

}  // namespace oauth
