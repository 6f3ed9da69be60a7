#pragma once
// The message a courier carries into an open session: a headline naming the
// event, a paragraph saying who sends it and why, and the hand-over text.

#include <optional>
#include <span>
#include <string>

#include "util/json.h"

namespace wake {

// The first text when there is one, else a copy of the second, else none.
std::optional<std::string> string_or_clone(std::optional<std::string> first,
                                           const std::optional<std::string>& second);

// "Quillmere: …" for the batch: the first wake described in words, the
// further wakes counted, at most 120 characters, on one line.
std::string wake_headline(std::span<const util::Json> deliveries);

// The whole courier message for the batch of the subscription `sub_id`.
std::string wake_text(std::span<const util::Json> deliveries, std::string_view sub_id,
                      const std::optional<std::string>& why);

}  // namespace wake
