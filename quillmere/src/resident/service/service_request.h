#pragma once
// Requests to the service's API on behalf of a space: the one way the
// resident reaches /v1/personal and /v1/t/{team}.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "resident/state/signals.h"
#include "util/json.h"
#include "util/result.h"

namespace resident {

class ResidentState;

// The service's answer: every status is an answer, not a failure.
struct ServiceAnswer {
    unsigned status = 0;
    util::Json body;  // null when empty, not JSON, nested too deep to keep, or not read to its end
};

// One request with the space's access token: "{service}/v1/personal" for
// "personal", else "{service}/v1/t/{space}", followed by the path as given.
// A method that is not an HTTP token is sent as GET. Fails with the token
// step's sentence (nothing sent) or "The Quillmere service cannot be
// reached.". Holds no lock of the state while it waits.
Task<util::Result<ServiceAnswer>> service_request(std::shared_ptr<ResidentState> state, std::string space,
                                                  std::string method, std::string path,
                                                  std::optional<util::Json> body);

// The space's API base: "{service}/v1/personal" or "{service}/v1/t/{space}" (one path segment).
std::string space_api_base(std::string_view space);

// 660 s for a path that holds "/next" (a long poll), else 30 s.
std::chrono::milliseconds service_time_limit(std::string_view path);

// {"ok": false, "error": "not_signed_in", "message"} for a space (a team as
// the caller named it) that has no sign-in here.
util::Json not_signed_in(std::string_view space);

// Fetches the space's own subscriptions (GET /subscriptions?mine=1) into the
// list cache; any failure or other status than 200 changes nothing.
Task<void> fetch_own_subscriptions(std::shared_ptr<ResidentState> state, std::string space);

}  // namespace resident
