/*
 * Builds the refusal an op gives when its work is not available yet.
 */
#include "resident/local/stand_in.h"

#include <fmt/format.h>

#include "resident/local/ops.h"

namespace resident {

util::Json not_available_yet(std::string_view what) { return refusal(fmt::format("{} is not available yet", what)); }

}  // namespace resident
