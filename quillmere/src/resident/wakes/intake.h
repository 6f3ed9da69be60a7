#pragma once
// resident/wakes: a wake's road inside the resident: intake, hand-over, gather, sessions, eligibility, the tick.
//
// Intake of a delivery pushed by the service: taken in once, filed in the
// queue for its session, written to the wake log.

#include <string>
#include <string_view>

#include "util/json.h"

namespace resident {

class ResidentState;

inline constexpr std::string_view kNoteMarker = "[Quillmere note] ";

// Takes one delivery of the space into the state: a delivery id already among
// the newest seen ids changes nothing; a new one is queued, may end (or
// create a stub for) its subscription, is written to the wake log, logged,
// saved and announced. A trigger's note is handed over at once.
//
// A delivery without a non-empty text "id" is taken in nowhere. Returns
// whether the delivery carries such an id, that is whether the caller
// acknowledges its receipt (a duplicate is acknowledged too).
bool take_delivery(ResidentState& state, std::string_view space, const util::Json& delivery);

// The text with every leading note marker removed (as often as it repeats).
std::string strip_note_marker(std::string_view lines);

}  // namespace resident
