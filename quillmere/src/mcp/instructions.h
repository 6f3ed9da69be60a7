#pragma once
// The texts that tell the agent how to use the server: the instructions of
// initialize, and what an event source sent lately.

#include <string>
#include <string_view>

#include "util/json.h"

namespace mcp {

// The instructions for a connection to `team` ("personal" or a team),
// opening with `hint` (the sentence naming the connection's space).
std::string instructions(std::string_view team, std::string_view hint);

// " · sent in 7 days: {type} ×{n} (kind {kind}), … — use types [...] or
// kinds [...]" from a source record's "received"; empty when it has none.
std::string describe_source(const util::Json& source);

}  // namespace mcp
