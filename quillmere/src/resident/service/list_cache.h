#pragma once
// The lists last fetched from the service about the person's own
// subscriptions and triggers, per space, in memory only. The status report
// counts and shows them without asking the service.

#include <string_view>

#include "util/json.h"

namespace resident {

class ResidentState;

// Stores the value as the space's list of that name, stamps the space's
// "at", and announces a change when the list is new or differs (by
// util::strict_equal: 1 and 1.0 differ, member order does not count).
void cache_put(ResidentState& state, std::string_view space, std::string_view name, util::Json value);

// Stores the space's "ids" and "paused" from the subscriptions the service
// listed for the person (an array; anything else counts as an empty list).
void cache_own_subscriptions(ResidentState& state, std::string_view space, const util::Json& subscriptions);

}  // namespace resident
