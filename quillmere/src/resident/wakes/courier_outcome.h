#pragma once
// What becomes of a courier into an open session: the wakes delivered, held
// for the session's person, or given back to the queue; the record that no
// courier could run; and the settling of held messages.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "resident/state/signals.h"
#include "resident/wakes/plan.h"
#include "resume/courier.h"
#include "util/json.h"

namespace resident {

class ResidentState;

// Records the courier's outcome for the handed items `ids`: delivered
// (acknowledged), held for the session's person (acknowledged "held", an
// attention entry, settled later by settle_held) or given back untaken with
// "courierTried". `summary` is stored as the wake-log entry's "courier".
// Saves and announces.
void finish_courier(ResidentState& state, const DeliveryPlan& plan, const std::vector<std::string>& ids,
                    const std::string& by, const util::Json& summary, const resume::CourierOutcome& outcome,
                    const std::string& marker, const std::optional<std::filesystem::path>& transcript);

// Records on the items that no courier runs for the open session, and why;
// nothing for an empty list. Their later plans keep them for the hooks and
// waits. Saves and announces.
void no_courier(ResidentState& state, const DeliveryPlan& plan, const std::vector<std::string>& ids,
                const std::string& reason);

// At start-up, for the items the courier `by` had taken when the resident
// stopped before it reported: those it still holds go back to the queue
// untaken with the courier way closed ("courierTried"), for the session's own
// hooks and waits; their wake-log entries and the log say the courier was cut
// short. Nothing is acknowledged. Saves and announces; nothing when no item
// went back.
void courier_cut_short(ResidentState& state, const DeliveryPlan& plan, const std::vector<std::string>& ids,
                       std::string_view by);

// Settles the messages open sessions hold for their person: delivered once
// the marker is in the session's transcript, given back untaken once their
// time has passed unseen. The transcripts are read on the blocking pool.
// Saves and announces after each one.
Task<void> settle_held(std::shared_ptr<ResidentState> state);

// How long a held message is waited for: QUILLMERE_HOLD_MS when set and not
// negative, else the dialog expiry of the configuration folder + 30 s, else
// an hour.
std::int64_t hold_ms(const std::filesystem::path& config_folder);

// A held message as the settling reads it from its queue item.
struct HeldRecord {
    std::string id, space, sub, session;
    std::optional<std::string> transcript;
    std::int64_t until = 0;
    std::string marker;
};
std::vector<HeldRecord> held_items(const std::vector<util::Json>& queue);

// The session's "held" entries (space and session alike, missing as empty).
void drop_held_notice(std::vector<util::Json>& attention, std::string_view session, std::string_view space);
// Whether the entry is the plan's session's "held" or "open_idle" entry.
bool drops_session_hold(const util::Json& entry, const DeliveryPlan& plan);
void drop_session_holds(std::vector<util::Json>& attention, const DeliveryPlan& plan);

}  // namespace resident
