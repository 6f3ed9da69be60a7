/*
 * Reads the token endpoint's answer into SpaceTokens, collects the spaces one answer grants, and
 * turns one space's tokens into a JSON record. The space comes from the access token's own "team"
 * claim, and an answer whose "team" names another space is rejected. granted_spaces reads the top
 * level and then each "dv_spaces" element through read_token_response, and keeps only the first
 * reading of each space. Expiry is worked out from "expires_in", and the sign-in record is stamped
 * with the current time.
 */
#include "oauth/token_response.h"

#include <algorithm>
#include <limits>

#include "util/env.h"
#include "util/saturating.h"
#include "util/tokens.h"

namespace oauth {

namespace {

// Used when "expires_in" does not read as an integer, so the tokens count as valid for ten minutes
// from now.
constexpr std::int64_t default_lifetime_s = 600;

// now + seconds, held within the range of the type.
std::int64_t ms_after(std::int64_t now, std::int64_t seconds) {
    // Seconds become milliseconds before the add: for example, 3600 s adds 3,600,000 ms to now.
    return util::plus_capped(now, util::times_capped(seconds, 1000));
}

}  // namespace

std::optional<SpaceTokens> read_token_response(const util::Json& answer, std::string_view client_id) {
    auto access = util::as_str(util::field(answer, "access_token"));
    auto refresh = util::as_str(util::field(answer, "refresh_token"));
    // An answer that is not an object, or that lacks either token as text, gives no tokens.
    if (!answer.is_object() || !access || !refresh) return std::nullopt;

    // The space is taken from the access token, not from the answer. The answer's own "team" may
    // only confirm it: a differing one is rejected, and a missing one is accepted.
    util::Json claims = util::token_claims(*access);
    std::string space = util::json_str(claims, "team");
    if (!claims.is_object() || space.empty()) return std::nullopt;
    auto answer_team = util::as_str(util::field(answer, "team"));
    if (answer_team && *answer_team != space) return std::nullopt;

    SpaceTokens tokens;
    tokens.space = space;
    tokens.slug = util::json_str(answer, "team_slug");
    // The answer's "team_slug" wins; the claim is the fallback only when the answer's is empty or
    // missing.
    if (tokens.slug.empty()) tokens.slug = util::json_str(claims, "team_slug");
    tokens.name = util::json_str(answer, "team_name");
    tokens.audience = util::json_str(claims, "aud");
    tokens.client_id = std::string(client_id);
    auto grant_id = util::as_str(util::field(answer, "grant_id"));
    // A "grant_id" string in the answer is used even when it is empty; the claim is read only when
    // the answer has none.
    tokens.grant_id = grant_id ? *grant_id : util::json_str(claims, "grant_id");
    tokens.refresh_token = *refresh;
    tokens.access_token = *access;
    auto lifetime = util::as_i64(util::field(answer, "expires_in")).value_or(default_lifetime_s);
    tokens.valid_until = ms_after(static_cast<std::int64_t>(util::now_ms()), lifetime);
    return tokens;
}

std::vector<SpaceTokens> granted_spaces(const util::Json& answer, std::string_view client_id) {
    std::vector<SpaceTokens> spaces;
    // The first reading of a space wins. A top level for "personal" followed by "dv_spaces" with
    // "personal" and "T1" gives [personal (top level), T1].
    auto add = [&](const util::Json& value) {
        auto tokens = read_token_response(value, client_id);
        if (!tokens) return;
        bool known = std::any_of(spaces.begin(), spaces.end(),
                                 [&](const auto& s) { return s.space == tokens->space; });
        if (!known) spaces.push_back(std::move(*tokens));
    };
    add(answer);
    const util::Json* more = util::field(answer, "dv_spaces");
    if (more && more->is_array()) {
        for (const util::Json& element : *more) add(element);
    }
    return spaces;
}

util::Json grant_record(const SpaceTokens& tokens, std::string_view site, std::string_view install) {
    util::Json grant = util::Json::object();
    grant["space"] = tokens.space;
    grant["slug"] = tokens.slug;
    grant["name"] = tokens.name;
    grant["resource"] = tokens.audience;
    grant["clientId"] = tokens.client_id;
    grant["grantId"] = tokens.grant_id;
    grant["site"] = std::string(site);
    grant["install"] = std::string(install);
    // Each call stamps the time of the call, so two records made from the same tokens differ here.
    grant["connectedAt"] = util::now_ms();
    return grant;
}

}  // namespace oauth
