#pragma once
// Readers of a sign-in's tokens: the claims of an access token and whether
// it belongs to the space asked for.

#include <string_view>

#include "util/json.h"

namespace util {

// The JSON value in a JSON Web Token's payload (its signature is not
// checked); null when it cannot be read.
Json token_claims(std::string_view token);

// True when a token with these claims belongs to the asked space ("personal",
// a team id or slug, or empty for any space). `first_slug` is the team slug
// of the first granted space.
bool token_is_for(std::string_view asked, const Json& claims, std::string_view first_slug);

}  // namespace util
