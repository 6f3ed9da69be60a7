#pragma once
// The resident's status report.

#include "util/json.h"

namespace resident {

class ResidentState;

// The status report; takes the state's locks itself.
util::Json status(ResidentState& state);

}  // namespace resident
