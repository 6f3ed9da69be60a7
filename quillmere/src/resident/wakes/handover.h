#pragma once
// Handing queued wakes to a taker, and reporting what became of them: the
// acknowledgements to the service and the wake notices.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace resident {

class ResidentState;
struct PersistedState;

// Marks the untaken queue items named by `ids` as taken by `by`, notes the
// hand-over in their wake-log entries and drops the "open_idle" attention
// entries of their sessions. With `record`, the outcome is reported at once.
// Gives a copy of each handed item's "d", in queue order; empty when another
// taker came first.
std::vector<util::Json> hand_items(ResidentState& state, const std::vector<std::string>& ids,
                                   std::string_view by, bool record);

// Acknowledges the deliveries to their spaces with the outcome the taker
// gives ("handed", or for a taker beginning "resume" or "courier" the outcome
// its wake log holds), and sends a "wake" notice for each wake (notes get none).
void record_outcome(ResidentState& state, const std::vector<util::Json>& deliveries, std::string_view by);
// The same with the outcome and reason the caller gives.
void record_outcome(ResidentState& state, const std::vector<util::Json>& deliveries, std::string_view by,
                    const std::optional<std::string>& outcome, const std::optional<std::string>& reason);

// The marking of hand_items, on the core under the caller's lock: gives the
// handed deliveries in queue order.
std::vector<util::Json> mark_taken(PersistedState& persisted, const std::vector<std::string>& ids,
                                   std::string_view by);
// Announces, logs and saves a hand-over that handed anything.
void announce_hand_over(ResidentState& state, const std::vector<util::Json>& handed, std::string_view by);

// Puts the items that `by` took back into the queue untaken (a taker that
// could not pass them on); their wake-log entries read "queued" again, and
// the log says why ("{by} went away", say).
void give_back(ResidentState& state, const std::vector<std::string>& ids, std::string_view by, std::string_view why);

// Marks the newest wake-log entry of a listen item whose command failed;
// false when the entry has gone.
bool mark_handed(std::vector<util::Json>& wakelog, std::string_view id, std::string_view failure);

// The outcome an acknowledgement carries for the taker: "handed", unless the
// taker begins "resume" or "courier", which report the newest wake-log entry
// of `first_id` ("resumed" when it has none).
std::string ack_outcome(const std::vector<util::Json>& wakelog, std::string_view by, std::string_view first_id);

// "space:session" of a record (each part the empty text when missing).
std::string session_key(const util::Json& record);
// The session keys of the queue items named by ids whose "session" is a text.
std::set<std::string> session_keys_of(const std::vector<util::Json>& queue, const std::vector<std::string>& ids);
// An "open_idle" attention entry of one of the sessions.
bool is_known_open_idle(const util::Json& entry, const std::set<std::string>& keys);
void drop_known_open_idle(std::vector<util::Json>& attention, const std::set<std::string>& keys);

// The newest wake-log entry whose "id" is `id`; null when there is none.
const util::Json* newest_log_entry(const std::vector<util::Json>& wakelog, std::string_view id);
util::Json* newest_log_entry(std::vector<util::Json>& wakelog, std::string_view id);

}  // namespace resident
