/*
 * Decides whether the access token held in a space's link may still be handed out, by comparing
 * now against its end minus a renewal margin.
 */
#include "resident/tokens/cached_token.h"

#include "resident/state/state.h"
#include "util/env.h"

namespace resident {

std::int64_t renewal_margin(std::int64_t obtained_at, std::int64_t valid_until) {
    // Example: obtained at 0 and valid until 3,600,000 ms gives 1,080,000, so the token is handed
    // out until 2,520,000; a 10,000 ms lifetime gives 3,000, which is raised to 5,000.
    std::int64_t margin = (valid_until - obtained_at) * 3 / 10;
    return margin <= 5000 ? 5000 : margin;
}

std::optional<std::string> cached_access_token(std::string_view space, ResidentState& state) {
    auto now = static_cast<std::int64_t>(util::now_ms());
    return state.links.with([&](Links& links) -> std::optional<std::string> {
        auto found = links.find(std::string(space));
        if (found == links.end() || !found->second.token) return std::nullopt;
        const Link& link = found->second;
        if (now < link.valid_until - renewal_margin(link.obtained_at, link.valid_until)) return link.token;
        return std::nullopt;
    });
}

}  // namespace resident
