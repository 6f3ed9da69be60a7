#pragma once
// resident/wakes: a wake's road inside the resident: intake, hand-over, gather, sessions, eligibility, the tick.
//
// Intake of a delivery pushed by the service: taken in once, filed in the
// queue for its session, written to the wake log.

#include <string>
#include <string_view>

#include "resident/state/save_line.h"
#include "util/json.h"

namespace resident {

class ResidentState;

inline constexpr std::string_view kNoteMarker = "[Quillmere note] ";

// What became of a delivery, and the write its caller waits for.
struct Intake {
    // The delivery carries a non-empty text "id": the caller acknowledges its
    // receipt (a repeat too), once `ticket` is on disk.
    bool receipt_due = false;
    // Taken in now: the caller announces the change (`changed`) once the
    // write of `ticket` has ended.
    bool taken_in = false;
    SaveTicket ticket;
};

// Takes one delivery of the space into the state: a delivery id already among
// the newest seen ids changes nothing; a new one is queued, may end (or
// create a stub for) its subscription, is written to the wake log, logged
// and asked to be saved. A trigger's note is handed over at once. A repeat
// waits for what is already asked to be saved, or asks anew when the newest
// write failed, so that its receipt too goes out only with the delivery on
// disk.
//
// A delivery without a non-empty text "id" is taken in nowhere; one that
// nests deeper than util::max_kept_depth is refused with a log line, its
// receipt due at once.
Intake take_delivery(ResidentState& state, std::string_view space, const util::Json& delivery);

// The text with every leading note marker removed (as often as it repeats).
std::string strip_note_marker(std::string_view lines);

}  // namespace resident
