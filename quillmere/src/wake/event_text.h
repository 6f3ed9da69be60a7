#pragma once
// Short texts for people about the event behind a delivery: its title and a
// one-line summary. Missing or mistyped fields only shorten the text.

#include <optional>
#include <string>

#include "util/json.h"

namespace wake {

// The newest event's plain title, with " · repo" when it names a repository;
// none without a non-empty title.
std::optional<std::string> event_title(const util::Json& delivery);

// "sourceKind type status on branch (reason)" of the newest event, or
// "kind reason" of the delivery when it carries no typed event.
std::string event_summary(const util::Json& delivery);

// The last element of the delivery's "fields"/"events" array; null when
// that is missing, not an array or empty.
const util::Json* newest_event(const util::Json& delivery);

}  // namespace wake
