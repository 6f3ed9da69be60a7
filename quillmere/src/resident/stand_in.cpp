/*
 * Builds a refusal reply that names what is not available yet.
 */
#include "resident/stand_in.h"

#include <fmt/format.h>

#include "resident/ops.h"

namespace resident {

util::Json not_available_yet(std::string_view what) { return refusal(fmt::format("{} is not available yet", what)); }

}  // namespace resident
