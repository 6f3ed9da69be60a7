#pragma once
// The access token kept in memory for each space, and when it may still be
// handed out without asking the authorization server.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace resident {

class ResidentState;

// How long before its end a token counts as stale: 30 % of its lifetime, at
// least 5 s.
std::int64_t renewal_margin(std::int64_t obtained_at, std::int64_t valid_until);

// The space's access token while more than the renewal margin of its life is
// left; none otherwise, and when the space has no token.
std::optional<std::string> cached_access_token(std::string_view space, ResidentState& state);

}  // namespace resident
