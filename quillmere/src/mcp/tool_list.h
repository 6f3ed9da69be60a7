#pragma once
// The ten tools the MCP server offers, with their input schemas, and how a
// call's arguments become the event filter "want".

#include "util/json.h"

namespace mcp {

// The longest a blocking quillmere_wait waits in its call, in seconds.
inline constexpr int block_limit_s = 600;

// The ten tool descriptors {"name", "description", "inputSchema"}, in the
// order they are listed.
util::Json tool_list();

// The input-schema properties of the event filter; a wait's (`for_wait`)
// end with "entity" … "timeout_s", a subscription's with "days" and "callback".
util::Json filter_properties(bool for_wait);

// The filter object "want" of a call's arguments: a copy of each filter
// argument the call holds ("in_minutes" as "in"), in the filter's order;
// nothing is checked or converted. Arguments that are not an object give {}.
util::Json read_filter(const util::Json& arguments);

// Removes the key from the object: its last entry takes the freed place.
void swap_remove(util::Json& object, std::string_view key);

}  // namespace mcp
