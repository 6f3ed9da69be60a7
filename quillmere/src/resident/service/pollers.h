#pragma once
// The periodic pulls from the service, each a task spawned once at start-up
// that never ends on its own, and the spaces refresh they share with the ops.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "resident/state/signals.h"
#include "util/json.h"

namespace resident {

class ResidentState;

// Per signed-in space: the person's own subscriptions (ids, paused rows) and
// live triggers into the list cache. QUILLMERE_WAITS_FIRST_MS, then every
// QUILLMERE_WAITS_EVERY_MS (at least 2 s).
Task<void> refresh_waits_loop(std::shared_ptr<ResidentState> state);
// Per signed-in space: the time of the newest own wake on the service.
// QUILLMERE_HISTORY_FIRST_MS, then every QUILLMERE_HISTORY_EVERY_MS (at least 5 s).
Task<void> history_loop(std::shared_ptr<ResidentState> state);
// The spaces refresh after QUILLMERE_SPACES_FIRST_MS, then every 6 hours.
Task<void> refresh_spaces_loop(std::shared_ptr<ResidentState> state);

// Asks the web site which spaces the person could connect here and keeps
// those without a sign-in record as the offered spaces, announcing each new
// one once. Fails silently: a failure leaves the list as it was.
Task<void> refresh_spaces(std::shared_ptr<ResidentState> state);
// Waits the delay, then runs the spaces refresh once.
Task<void> spaces_refresh_later(std::shared_ptr<ResidentState> state, std::int64_t delay_ms);

// The offered list from the site's spaces: objects with a non-empty text "id"
// that is not among the known ids, as {"id", "name", "slug", "new"}; "new" is
// false for a space signed out on this computer.
std::vector<util::Json> merge_by_id(const util::Json& spaces, const std::vector<std::string>& known,
                                    const std::vector<std::string>& signed_out);
// The names to announce: entries that are new, not "personal", and not in
// the current list; a name that is not a text gives the empty text.
std::vector<std::string> names_of(const std::vector<util::Json>& fresh, const std::vector<util::Json>& current);
// The "id" texts of the records whose "state" is not "ended" (the empty text
// for a record without a text "id").
util::Json live_ids(const util::Json& records);

}  // namespace resident
