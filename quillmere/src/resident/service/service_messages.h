#pragma once
// What the service sends on a space's WebSocket, and the resident's answer.

#include <memory>
#include <optional>
#include <string_view>

#include "util/json.h"

namespace resident {

class ResidentState;

// Handles one message of the space (ready, error, resumed, expired, delivery,
// released, missed, paused; anything else is ignored). Returns the reply to
// write back: only a delivery's receipt, and only once the delivery is safely
// saved (or was seen before). Waits on nothing.
std::optional<util::Json> on_service_message(const std::shared_ptr<ResidentState>& state, std::string_view space,
                                             const util::Json& message);

// The object's "name" when it is a text, else the empty text; none for none.
std::optional<std::string> name_field(const std::optional<util::Json>& object);

// Sets the record's "paused" to {"reason", "at"} from the message and gives a
// copy of the record; none when there is no record. Runs under the state mutex.
std::optional<util::Json> pause_fields(util::Json* record, const util::Json& message);

}  // namespace resident
