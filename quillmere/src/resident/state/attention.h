#pragma once
// The attention list: things the resident cannot settle without the person.

#include <cstdint>
#include <string>
#include <vector>

#include "util/json.h"

namespace resident {

class ResidentState;

// Gives the entry its id and time, replaces an older entry about the same
// thing (see same_what_session_space), announces it as a "needs_you" notice, saves
// and announces the change.
void add_attention(ResidentState& state, util::Json entry);

// Whether two entries are about the same "what", "session" and "space", and
// for a trigger's entries ("trigger_…") the same trigger ("sub"); each
// compared as text, a missing or non-text value counting as the empty text.
bool same_what_session_space(const util::Json& a, const util::Json& b);
// Removes every entry about the same thing as `entry`; the rest keep their order.
void dedup_attention(std::vector<util::Json>& attention, const util::Json& entry);

// "a", the time in ms, then four URL-safe Base64 characters of three random bytes.
std::string attention_id(std::int64_t now);

}  // namespace resident
