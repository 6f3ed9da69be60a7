#include "resident/tokens/keep_sign_in.h"

#include <fmt/format.h>

#include "resident/service/service_link.h"
#include "resident/state/records.h"
#include "resident/state/state.h"
#include "resident/tokens/refresh_lock.h"
#include "resident/tokens/token_store.h"
#include "util/addresses.h"
#include "util/env.h"
#include "util/log.h"

using util::Json;

namespace resident {

namespace {

// The token into the store, then the grant, the lists and the link, all
// under the space's refresh lock: a refresh of the same space writes the
// same token file and link, and must not do so in between.
Task<util::Result<void>> keep_tokens(std::shared_ptr<ResidentState> state, std::string space, Json grant,
                                     std::string refresh_token, std::string access_token, std::int64_t expires_at) {
    auto lock = refresh_lock(*state, space);
    auto held = co_await lock->lock();

    // The same key as the refresh and the sign-out use, also for a grant
    // that names no site.
    const std::string key = util::service_label(grant_site(grant), space);
    auto written = co_await write_token(state->store, key, refresh_token);
    if (!written) co_return util::fail(written.error());

    state->with_state([&](PersistedState& p) {
        p.grants[space] = grant;
        std::erase(p.signed_out, space);
        drop_store_notices(p.attention, space);
    });
    state->offered_spaces.with([&](std::vector<Json>& offered) { remove_by_id(offered, space); });
    state->links.with([&](Links& links) {
        Link& link = links[space];
        if (access_token.empty()) {
            link.token.reset();
        } else {
            link.token = access_token;
            link.obtained_at = static_cast<std::int64_t>(util::now_ms());
        }
        link.valid_until = expires_at;
        link.last_error.reset();
    });
    co_return util::Result<void>{};
}

}  // namespace

void drop_store_notices(std::vector<Json>& attention, std::string_view space) {
    std::erase_if(attention, [&](const Json& entry) {
        return util::json_str(entry, "what") == "store" && util::json_str(entry, "space") == space;
    });
}

Task<util::Result<RecordedSignIn>> record_sign_in(std::shared_ptr<ResidentState> state, Json grant,
                                               std::string refresh_token, std::string access_token,
                                               std::int64_t expires_at) {
    const std::string space = util::json_str(grant, "space");
    if (!grant.is_object() || space.empty() || refresh_token.empty()) co_return util::fail("That isn't a grant.");

    const std::string store_name(state->store->name());
    util::set_key(grant, "store", store_name);
    auto kept = co_await keep_tokens(state, space, grant, std::move(refresh_token), std::move(access_token), expires_at);
    if (!kept) co_return util::fail(kept.error());

    const SaveTicket change = save_state(*state);
    util::log_line(space, fmt::format("signed in ({}, grant {}) — the refresh token is in the {} store",
                                      util::json_str(grant, "name"), util::json_str(grant, "grantId"), store_name));
    start_link(state, space);
    changed(*state);
    co_return RecordedSignIn{space, change};
}

}  // namespace resident
