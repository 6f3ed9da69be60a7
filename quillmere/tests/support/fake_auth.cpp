/*
 * Plays an OAuth authorization server on a FakeService. The constructor publishes discovery
 * metadata and routes, and each route locks one Shared object holding the settings, pending codes
 * and live refresh tokens. A sign-in runs authorize, which stores a PendingCode and redirects back
 * with it. The token endpoint's code exchange then spends the code and issues tokens for the
 * spaces asked for, while refresh grants rotate those tokens and revocation retires them. One
 * counter numbers codes, refresh tokens and client ids alike, and play_browser follows redirects
 * as a browser would.
 */
#include "support/fake_auth.h"

#include <chrono>
#include <map>
#include <mutex>

#include "util/encoding.h"
#include "util/http.h"

using util::Json;

namespace testing_support {

namespace {

// What one authorization request asked, kept under its code until exchanged.
struct PendingCode {
    std::string challenge;
    std::string redirect_uri;
    std::string client_id;
    std::string resource;
    std::vector<FakeSpace> spaces;
};

// A missing key reads as the empty string.
std::string value_of(const util::QueryMap& map, const std::string& key) {
    auto found = map.find(key);
    return found == map.end() ? std::string() : found->second;
}

FakeResponse redirect_to(const std::string& location) {
    FakeResponse response;
    response.status = 302;
    response.headers.emplace_back("Location", location);
    return response;
}

FakeResponse oauth_error(unsigned status, const std::string& error, const std::string& description) {
    Json body = Json::object();
    body["error"] = error;
    body["error_description"] = description;
    return FakeResponse::json(status, body);
}

std::string with_query(const std::string& address, const util::QueryPairs& pairs) {
    return address + (address.find('?') == std::string::npos ? "?" : "&") + util::query_string(pairs);
}

}  // namespace

struct FakeAuthServer::Shared {
    std::string issuer;
    mutable std::mutex mutex;
    FakeAuthSettings settings;
    Json metadata;
    std::map<std::string, PendingCode> codes;
    std::map<std::string, FakeSpace> live_refresh;  // refresh token → its space
    std::vector<std::string> issued;
    std::vector<std::string> revoked;
    std::uint64_t counter = 0;

    // The spaces an authorization request asks for.
    std::vector<FakeSpace> asked(const util::QueryMap& query) const {
        const auto& spaces = settings.spaces;
        // dv_spaces=all grants every configured space. Otherwise the space query wins, then a
        // resource ending in /personal, then the text after /t/. A resource "…/t/acme" looks for
        // "acme", which matches t_acme by its slug. No match yields an empty list, which the code
        // exchange turns into invalid_target.
        if (value_of(query, "dv_spaces") == "all") return spaces;
        std::string wanted = value_of(query, "space");
        const std::string resource = value_of(query, "resource");
        if (wanted.empty() && resource.ends_with("/personal")) wanted = "personal";
        if (auto at = resource.find("/t/"); wanted.empty() && at != std::string::npos) wanted = resource.substr(at + 3);
        for (const auto& space : spaces) {
            if (space.id == wanted || (!space.slug.empty() && space.slug == wanted)) return {space};
        }
        return {};
    }

    // One space's part of a token answer, its refresh token remembered.
    Json space_tokens(const FakeSpace& space, const std::string& audience) {
        // Each call issues a fresh refresh token "refresh-<space id>-<n>", remembers which space
        // it belongs to and logs it in issued.
        const std::string n = std::to_string(++counter);
        Json claims = Json::object();
        claims["team"] = space.id;
        if (!space.slug.empty()) claims["team_slug"] = space.slug;
        claims["aud"] = audience;
        claims["grant_id"] = "grant-" + space.id;
        const std::string refresh = "refresh-" + space.id + "-" + n;
        live_refresh[refresh] = space;
        issued.push_back(refresh);
        Json out = Json::object();
        out["access_token"] = fake_jwt(claims);
        out["refresh_token"] = refresh;
        out["expires_in"] = settings.expires_in;
        out["team"] = space.id;
        if (!space.slug.empty()) out["team_slug"] = space.slug;
        if (!space.name.empty()) out["team_name"] = space.name;
        out["grant_id"] = "grant-" + space.id;
        return out;
    }

    Json token_answer(const std::vector<FakeSpace>& spaces, const std::string& audience) {
        // spaces must not be empty. The first space's tokens form the top level and any others go
        // in a dv_spaces array.
        Json answer = space_tokens(spaces.front(), audience);
        if (spaces.size() > 1) {
            Json more = Json::array();
            for (std::size_t i = 1; i < spaces.size(); ++i) more.push_back(space_tokens(spaces[i], audience));
            answer["dv_spaces"] = std::move(more);
        }
        return answer;
    }

    FakeResponse authorize(const FakeRequest& request) {
        const auto query = util::query_pairs(request.query);
        std::lock_guard lock(mutex);
        // A code_challenge of 43 'A' characters is taken as the client metadata document probe.
        // Before any validation, it gets only a redirect to the sign-in page with the configured
        // probe status.
        if (value_of(query, "code_challenge") == std::string(43, 'A')) {
            FakeResponse probe = redirect_to(issuer + kSignInPagePath);
            probe.status = settings.probe_status;
            return probe;
        }
        const std::string redirect_uri = value_of(query, "redirect_uri");
        const std::string state = value_of(query, "state");
        if (!redirect_uri.starts_with("http://127.0.0.1:") || value_of(query, "response_type") != "code" ||
            value_of(query, "code_challenge_method") != "S256") {
            return FakeResponse::text(400, "bad authorization request");
        }
        util::QueryPairs back;
        // A refusal stores no code and sends its pairs back with the caller's state.
        if (settings.refusal) {
            back = *settings.refusal;
            back.emplace_back("state", state);
        } else {
            const std::string code = "code-" + std::to_string(++counter);
            codes[code] = {value_of(query, "code_challenge"), redirect_uri, value_of(query, "client_id"),
                           value_of(query, "resource"), asked(query)};
            back = {{"code", code}, {"state", state}};
        }
        // iss is added to refusals and codes alike unless send_iss is off.
        if (settings.send_iss) back.emplace_back("iss", settings.callback_iss.value_or(issuer));
        return redirect_to(with_query(redirect_uri, back));
    }

    FakeResponse exchange_code(const util::QueryMap& form) {
        auto found = codes.find(value_of(form, "code"));
        if (found == codes.end()) return oauth_error(400, "invalid_grant", "unknown or spent code");
        PendingCode pending = found->second;
        // The code is erased before any check, so it can be used once only, even when the exchange
        // fails.
        codes.erase(found);
        // PKCE S256: the base64url of the verifier's SHA-256 must equal the stored challenge.
        if (util::base64url(util::sha256(value_of(form, "code_verifier"))) != pending.challenge) {
            return oauth_error(400, "invalid_grant", "the code verifier does not match");
        }
        if (value_of(form, "redirect_uri") != pending.redirect_uri) {
            return oauth_error(400, "invalid_grant", "the redirect URI differs");
        }
        if (value_of(form, "client_id") != pending.client_id) {
            return oauth_error(400, "invalid_grant", "the client differs");
        }
        // code_answer replaces the tokens only after the code, verifier, redirect and client all
        // matched.
        if (settings.code_answer) return *settings.code_answer;
        std::vector<FakeSpace> spaces = pending.spaces;
        if (settings.grant_as) spaces = *settings.grant_as;
        if (spaces.empty()) return oauth_error(400, "invalid_target", "no such space");
        // The authorization request's resource becomes every token's aud claim.
        return FakeResponse::json(200, token_answer(spaces, pending.resource));
    }

    FakeResponse refresh(const util::QueryMap& form) {
        auto found = live_refresh.find(value_of(form, "refresh_token"));
        if (found == live_refresh.end()) return oauth_error(400, "invalid_grant", "unknown refresh token");
        FakeSpace space = found->second;
        // The old token is spent at once, so presenting it again gets invalid_grant.
        live_refresh.erase(found);
        // The new audience is whatever resource this refresh names.
        return FakeResponse::json(200, space_tokens(space, value_of(form, "resource")));
    }

    FakeResponse token(const FakeRequest& request) {
        const auto form = util::query_pairs(request.body);
        const std::string grant = value_of(form, "grant_type");
        // A custom refresh_grant is copied under the lock and called after the lock is released,
        // so the handler runs without this mutex held.
        std::function<FakeResponse(const FakeRequest&, const util::QueryMap&)> handler;
        {
            std::lock_guard lock(mutex);
            if (grant == "authorization_code") return exchange_code(form);
            if (grant != "refresh_token") return oauth_error(400, "unsupported_grant_type", grant);
            if (!settings.refresh_grant) return refresh(form);
            handler = settings.refresh_grant;
        }
        return handler(request, form);
    }

    FakeResponse register_client(const FakeRequest&) {
        std::lock_guard lock(mutex);
        Json body = Json::object();
        body["client_id"] = "client-" + std::to_string(++counter);
        body["client_secret"] = "never-used";
        // The status comes from settings, but the body always carries a fresh client id.
        return FakeResponse::json(settings.register_status, body);
    }

    FakeResponse revoke(const FakeRequest& request) {
        const auto form = util::query_pairs(request.body);
        std::lock_guard lock(mutex);
        // Any token is recorded, even an unknown one. A live refresh token is also retired, so
        // later refreshes with it fail.
        revoked.push_back(value_of(form, "token"));
        live_refresh.erase(value_of(form, "token"));
        return FakeResponse::text(200, "");
    }
};

FakeAuthServer::FakeAuthServer(FakeService& service) : shared_(std::make_shared<Shared>()) {
    auto& shared = *shared_;
    shared.issuer = service.url();
    shared.metadata = Json::object();
    shared.metadata["issuer"] = shared.issuer;
    shared.metadata["authorization_endpoint"] = shared.issuer + kAuthorizePath;
    shared.metadata["token_endpoint"] = shared.issuer + kTokenPath;
    shared.metadata["registration_endpoint"] = shared.issuer + kRegisterPath;
    shared.metadata["revocation_endpoint"] = shared.issuer + kRevokePath;
    // The metadata starts out advertising no client metadata document support; edit_metadata can
    // change that.
    shared.metadata["client_id_metadata_document_supported"] = false;

    // Each route captures the shared_ptr, so Shared stays alive as long as the service holds the
    // routes.
    auto s = shared_;
    service.route("GET", "/.well-known/oauth-authorization-server", [s](const FakeRequest&) {
        std::lock_guard lock(s->mutex);
        return FakeResponse::json(200, s->metadata);
    });
    service.route("GET", kAuthorizePath, [s](const FakeRequest& r) { return s->authorize(r); });
    service.route("POST", kTokenPath, [s](const FakeRequest& r) { return s->token(r); });
    service.route("POST", kRegisterPath, [s](const FakeRequest& r) { return s->register_client(r); });
    service.route("POST", kRevokePath, [s](const FakeRequest& r) { return s->revoke(r); });
    // The sign-in and connected pages are static text and touch no state.
    service.route("GET", kSignInPagePath, [](const FakeRequest&) { return FakeResponse::text(200, "sign in"); });
    service.route("GET", kConnectedPath, [](const FakeRequest&) { return FakeResponse::text(200, "connected"); });
}

FakeAuthServer::~FakeAuthServer() = default;

std::string FakeAuthServer::issuer() const { return shared_->issuer; }

void FakeAuthServer::edit_metadata(const std::function<void(Json&)>& edit) {
    std::lock_guard lock(shared_->mutex);
    edit(shared_->metadata);
}

void FakeAuthServer::configure(const std::function<void(FakeAuthSettings&)>& change) {
    std::lock_guard lock(shared_->mutex);
    change(shared_->settings);
}

std::vector<std::string> FakeAuthServer::revoked() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->revoked;
}

std::vector<std::string> FakeAuthServer::issued_refresh_tokens() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->issued;
}

std::string fake_jwt(const Json& claims) {
    // The header names alg "none" and the signature is empty: base64url header, a dot, base64url
    // claims and a trailing dot.
    return util::base64url(R"({"alg":"none","typ":"JWT"})") + "." + util::base64url(util::dump(claims)) + ".";
}

BrowserTrip play_browser(const std::string& url) {
    using namespace std::chrono_literals;
    BrowserTrip trip;
    std::string next = url;
    // Eleven requests allow the first address plus ten redirects. A chain that never lands stops
    // with "too many redirects".
    for (int hop = 0; hop < 11; ++hop) {
        trip.visited.push_back(next);
        trip.ended_at = next;
        util::HttpRequest request;
        request.url = next;
        request.time_limit = 20s;
        auto answer = util::http_client().send_blocking(std::move(request));
        if (!answer) {
            // A transport failure leaves status 0 and the client's error text.
            trip.status = 0;
            trip.error = answer.error();
            return trip;
        }
        trip.status = answer->status;
        const std::string* location = answer->header("Location");
        // Any answer outside 3xx, or a 3xx without Location, ends the trip with that status.
        if (answer->status < 300 || answer->status > 399 || !location) return trip;
        if (location->starts_with("/")) {
            auto parsed = util::parse_url(next);
            next = parsed ? parsed->scheme + "://" + parsed->host +
                                (parsed->port ? ":" + std::to_string(*parsed->port) : "") + *location
                          : *location;
        } else {
            next = *location;
        }
    }
    trip.error = "too many redirects";
    return trip;
}

}  // namespace testing_support
