#pragma once
// The web site's OAuth authorization server on a FakeService: discovery
// metadata, the authorization endpoint, client registration, the token
// endpoint (codes, and refresh grants), revocation and the connected page.
// Also a helper that plays the browser through a sign-in.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_service.h"
#include "util/addresses.h"
#include "util/json.h"

namespace testing_support {

inline constexpr const char* kAuthorizePath = "/oauth/authorize";
inline constexpr const char* kTokenPath = "/oauth/token";
inline constexpr const char* kRegisterPath = "/oauth/register";
inline constexpr const char* kRevokePath = "/oauth/revoke";
inline constexpr const char* kConnectedPath = "/quillmere/connected";
inline constexpr const char* kSignInPagePath = "/sign-in";

// One of the person's spaces.
struct FakeSpace {
    std::string id;    // "personal" or a team id
    std::string slug;  // empty for personal
    std::string name;  // empty for personal
};

// How the server behaves; every field may be changed between requests.
struct FakeAuthSettings {
    std::vector<FakeSpace> spaces = {{"personal", "", ""}, {"t_acme", "acme", "Acme Inc"}};
    // Answers the authorization request with these pairs (and the state) in
    // place of a code: {"error", "access_denied"}, say.
    std::optional<util::QueryPairs> refusal;
    // The "iss" sent back with the code; none sends no "iss". Defaults to the issuer.
    std::optional<std::string> callback_iss;
    bool send_iss = true;
    // Tokens are made for these spaces whatever was asked.
    std::optional<std::vector<FakeSpace>> grant_as;
    // Answers the code exchange with this, after the code was checked.
    std::optional<FakeResponse> code_answer;
    // Status of the authorization endpoint's answer to the client metadata
    // document's probe.
    unsigned probe_status = 302;
    // Status of a registration (client ids are "client-1", "client-2", ...).
    unsigned register_status = 201;
    unsigned expires_in = 3600;
    // Answers refresh grants of the token endpoint when set; by default a
    // refresh token issued here gets a new pair (the old one is then spent),
    // any other gets 400 invalid_grant.
    std::function<FakeResponse(const FakeRequest&, const util::QueryMap& form)> refresh_grant;
};

class FakeAuthServer {
public:
    // Installs the routes on the service; its url() is the issuer.
    explicit FakeAuthServer(FakeService& service);
    ~FakeAuthServer();

    std::string issuer() const;
    // The discovery document; tests may edit it (an endpoint removed, say).
    void edit_metadata(const std::function<void(util::Json&)>& edit);
    void configure(const std::function<void(FakeAuthSettings&)>& change);

    // The refresh tokens revoked so far, in order.
    std::vector<std::string> revoked() const;
    // The refresh tokens issued so far, in order (spent ones included).
    std::vector<std::string> issued_refresh_tokens() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

// An unsigned JSON Web Token carrying the claims.
std::string fake_jwt(const util::Json& claims);

// Where a browser went: every address it asked for, in order, and the last answer.
struct BrowserTrip {
    std::vector<std::string> visited;
    unsigned status = 0;           // of the last answer; 0 when a request failed
    std::string ended_at;          // the last address asked for
    std::string error;             // why the trip stopped early, if it did
};

// Follows the address and each redirect (at most 10), as a browser would.
BrowserTrip play_browser(const std::string& url);

}  // namespace testing_support
