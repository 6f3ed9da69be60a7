#pragma once
// Signing a person in: the OAuth authorization-code grant with PKCE and a
// loopback redirect, run against the web site's authorization server. It
// keeps nothing: the caller stores the tokens of each granted space.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oauth/loopback.h"
#include "oauth/token_response.h"

namespace oauth {

// What one sign-in asks for: all the person's spaces, a team as the person
// typed it (id, slug or "personal"), or one space by id. `text` is trimmed
// and not empty for the last two.
struct LoginAsk {
    enum class Kind { all_spaces, team, space };
    Kind kind = Kind::all_spaces;
    std::string text;
};

// The login command's ask: the typed team trimmed; nothing typed asks for
// all spaces.
LoginAsk ask_for_team(std::string_view typed);

// The resource indicator of the ask, under the MCP base.
std::string resource_for(const LoginAsk& ask);

// A fresh code verifier (64 characters), its S256 challenge (43) and a state
// (24), all URL-safe Base64 without padding.
struct Pkce {
    std::string verifier;
    std::string challenge;
    std::string state;
};
Pkce make_pkce();
std::string code_challenge(std::string_view verifier);

// The address the browser opens: the endpoint, "?" and the form-encoded
// pairs in their fixed order, the ask's own pair ("space" or "dv_spaces") last.
std::string authorization_url(std::string_view endpoint, std::string_view client_id, std::string_view redirect_uri,
                              const Pkce& pkce, std::string_view resource, std::string_view install,
                              const LoginAsk& ask);

// The sign-in success page: {site}/quillmere/connected with a "space" and
// "name" pair per granted space, then "via" ("app" or "cli").
std::string signed_in_url(std::string_view site, const std::vector<SpaceTokens>& spaces, bool via_app);

// A failed sign-in: the sentence for the person, and for the application's
// sign-in, once the browser has been shown an error page that offers to try
// again, the listener that waits for it.
struct LoginFailure {
    std::string message;
    std::optional<LoopbackListener> listener;
};
using LoginResult = std::expected<std::vector<SpaceTokens>, LoginFailure>;
using UrlCallback = std::function<void(const std::string& url)>;

// How long the sign-in waits for the browser to come back:
// QUILLMERE_LOGIN_WAIT_MS, 10 minutes by default.
std::chrono::milliseconds browser_wait();

// Runs the whole sign-in at the site: on_url gets the authorization URL once,
// before the browser is opened (when `open`); the browser that comes back is
// answered last, with the page that tells how it went.
boost::asio::awaitable<LoginResult> login(std::string site, LoginAsk ask, UrlCallback on_url, bool via_app,
                                          bool open);

// The login command's line about the URL, written to standard output and
// flushed. `typed` is the team as typed (empty when none was given).
void print_open_line(std::string_view typed, bool open, std::string_view url);

}  // namespace oauth
