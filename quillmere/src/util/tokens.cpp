/*
 * Reads an access token's claims without checking its signature and decides whether those claims
 * match the space asked for. token_is_for works on the Json that token_claims returns.
 */
#include "util/tokens.h"

#include "util/encoding.h"

namespace util {

Json token_claims(std::string_view token) {
    auto first_dot = token.find('.');
    if (first_dot == std::string_view::npos) return nullptr;
    std::string_view payload = token.substr(first_dot + 1);
    // The payload is the second dot-separated part; a token with one dot takes everything after
    // it.
    payload = payload.substr(0, payload.find('.'));
    while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
    auto bytes = base64url_decode(payload);
    if (!bytes) return nullptr;
    auto claims = parse_json(*bytes);
    return claims ? std::move(*claims) : Json(nullptr);
}

bool token_is_for(std::string_view asked, const Json& claims, std::string_view first_slug) {
    std::string claimed = json_str(claims, "team");
    if (asked == "personal") return claimed == "personal";
    // An empty ask accepts any token whose team claim is non-empty, "personal" included.
    if (asked.empty()) return !claimed.empty();
    if (claimed == "personal") return false;
    if (asked == claimed || asked == first_slug) return true;
    auto claimed_slug = as_str(field(claims, "team_slug"));
    return claimed_slug && asked == *claimed_slug;
}

}  // namespace util
