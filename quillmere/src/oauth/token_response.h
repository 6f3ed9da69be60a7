#pragma once
// The token endpoint's answer: one space's tokens read from it, the spaces
// one answer grants, and the space's sign-in record made from its tokens.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace oauth {

struct SpaceTokens {
    std::string space;       // the access token's "team" claim: "personal" or a team id
    std::string slug;        // the team's short name, possibly empty
    std::string name;        // the team's display name, possibly empty
    std::string audience;    // the access token's "aud" claim
    std::string client_id;   // the OAuth client the sign-in used
    std::string grant_id;
    std::string refresh_token;
    std::string access_token;
    std::int64_t valid_until = 0;  // ms since the epoch
};

// The tokens of the space the answer (the token endpoint's answer or one of
// its "dv_spaces") grants; none when it has no usable tokens or when its
// "team" disagrees with its access token.
std::optional<SpaceTokens> read_token_response(const util::Json& answer, std::string_view client_id);

// The spaces the token answer grants: its top level first, then each element
// of "dv_spaces" that reads and names a space not already in the list.
std::vector<SpaceTokens> granted_spaces(const util::Json& answer, std::string_view client_id);

// The space's `Grant`: "space", "slug", "name", "resource", "clientId",
// "grantId", "site", "install", "connectedAt", in this order.
util::Json grant_record(const SpaceTokens& tokens, std::string_view site, std::string_view install);

}  // namespace oauth
