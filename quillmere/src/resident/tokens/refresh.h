#pragma once
// resident/tokens: tokens and sign-in: the token stores, access-token cache and refresh, keeping and ending sign-ins.
//
// The one way to get a space's access token: from memory while it is fresh,
// else one refresh at the space's authorization server, serialised per space.

#include <memory>
#include <string>

#include "resident/state/signals.h"
#include "util/result.h"

namespace resident {

class ResidentState;

// The space's access token, or a sentence for people. Unforced it answers
// from memory while the token is fresh; forced it asks the server (at most
// once a minute per space; a forced call within the minute counts as
// unforced). A passing failure still yields the old token until 2 s before
// it expires; a grant the server says is gone ends the space.
Task<util::Result<std::string>> refresh_token(std::shared_ptr<ResidentState> state, std::string space, bool force);

// Writes such a token to the store again, under the space's refresh lock.
Task<void> retry_unsaved_refresh_token(std::shared_ptr<ResidentState> state, std::string space);

// Starts the task that writes the space's unsaved refresh token again every
// 30 s (QUILLMERE_TOKEN_RETRY_MS) until it is kept or forgotten; one per
// space at a time.
void start_keeping_refresh_token(std::shared_ptr<ResidentState> state, std::string space);

// One more try for every unsaved refresh token, as the resident stops.
Task<void> last_try_unsaved_refresh_tokens(std::shared_ptr<ResidentState> state);

}  // namespace resident
