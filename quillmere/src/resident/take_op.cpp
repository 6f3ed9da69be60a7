#include "resident/take_op.h"

#include "resident/stand_in.h"

namespace resident {

// Stand-in until the hooks can take their session's wakes.
Task<util::Json> op_take(std::shared_ptr<ResidentState>, std::string, util::Json) {
    co_return not_available_yet("take");
}

}  // namespace resident
