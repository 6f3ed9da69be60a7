#pragma once
// Keeping a sign-in: a space's grant and tokens become a signed-in space on
// this computer.

#include <cstdint>
#include <memory>
#include <string>

#include "resident/state/save_line.h"
#include "resident/state/signals.h"
#include "util/json.h"
#include "util/result.h"

namespace resident {

class ResidentState;

// Writes the refresh token into the token store, caches the access token
// (none when empty) until `expires_at`, keeps the grant with its "store",
// takes the space off "signedOut" and the offered spaces, drops its "store"
// notes, saves, logs, starts the space's connection and announces. Gives the
// space id with the save of the change, or "That isn't a grant." (a grant
// that is not an object with a non-empty "space", or an empty refresh token)
// or the store's failure, and then changes nothing.
struct RecordedSignIn {
    std::string space;
    SaveTicket change;
};
Task<util::Result<RecordedSignIn>> record_sign_in(std::shared_ptr<ResidentState> state, util::Json grant,
                                               std::string refresh_token, std::string access_token,
                                               std::int64_t expires_at);

// Removes the space's "store" attention entries (its "keychain" ones stay).
void drop_store_notices(std::vector<util::Json>& attention, std::string_view space);

}  // namespace resident
