#pragma once
// The one text a session receives for a batch of handed-over deliveries: the
// service's lines for the session, then the outside-written texts of the
// events inside a fence that marks them as untrusted data, then a closing
// line that says nobody typed it.

#include <span>
#include <string>
#include <vector>

#include "util/json.h"

namespace wake {

// The deliveries whose "kind" is not "note" (wakes), in order.
std::vector<const util::Json*> without_notes(std::span<const util::Json> deliveries);
// The deliveries whose "kind" is "note", in order.
std::vector<const util::Json*> notes_of(std::span<const util::Json> deliveries);
// The non-empty "lines" texts of the deliveries, in order.
std::vector<std::string> collect_lines(std::span<const util::Json* const> deliveries);

// The outside text with every run of three or more "<" or ">" turned into
// the same number of "‹" or "›", so no fence marker can be written inside it.
std::string defuse_fence_markers(std::string_view text);

// The whole hand-over text of the batch, in the batch's order; empty for an
// empty batch.
std::string handover_text(std::span<const util::Json> deliveries);

}  // namespace wake
