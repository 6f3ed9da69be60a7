#pragma once
// What a client reads from a reply beyond its "ok" and "message".

#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace local {

// The key of a reply that keeps what the service did while saying why this
// computer could not save it.
inline constexpr std::string_view not_saved_key = "notSaved";

// The sentence for a reply of something the service made (a subscription, a
// trigger) that this computer could not save ("notSaved"): it exists, so it
// must not be made again. None when the reply has no such failure.
std::optional<std::string> made_but_not_saved(const util::Json& reply, std::string_view id);

}  // namespace local
