#pragma once
// What the service sends on a space's WebSocket, and the resident's answer.

#include <memory>
#include <optional>
#include <string_view>

#include "resident/state/save_line.h"
#include "util/json.h"

namespace resident {

class ResidentState;

// What the connection does once a write has ended: a delivery taken in is
// announced, and its receipt (a repeat's too) is sent only when the write
// worked. The connection keeps these in the order the messages came.
struct AfterSave {
    SaveTicket ticket;
    bool announce = false;
    std::optional<util::Json> receipt;
};

// Handles one message of the space (ready, error, resumed, expired, delivery,
// released, missed, paused; anything else is ignored). Waits on nothing: a
// delivery or a missed-wakes note is taken in at once, and what must wait
// for its write is returned.
std::optional<AfterSave> on_service_message(const std::shared_ptr<ResidentState>& state, std::string_view space,
                                            const util::Json& message);

// The object's "name" when it is a text, else the empty text; none for none.
std::optional<std::string> name_field(const std::optional<util::Json>& object);

// Sets the record's "paused" to {"reason", "at"} from the message and gives a
// copy of the record; none when there is no record. Runs under the state mutex.
std::optional<util::Json> pause_fields(util::Json* record, const util::Json& message);

}  // namespace resident
