#pragma once
// The answer of an op whose work is not built yet.

#include <string_view>

#include "util/json.h"

namespace resident {

// {"ok": false, "message": "{what} is not available yet"}.
util::Json not_available_yet(std::string_view what);

}  // namespace resident
