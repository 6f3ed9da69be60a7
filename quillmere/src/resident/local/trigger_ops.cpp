#include "resident/local/trigger_ops.h"

#include "resident/local/stand_in.h"

namespace resident {

// Stand-in until triggers can be created.
Task<util::Json> trigger_create(std::shared_ptr<ResidentState>, util::Json) {
    co_return not_available_yet("trigger_create");
}

// Stand-in until triggers can be cancelled, paused and resumed.
Task<util::Json> trigger_cancel(std::shared_ptr<ResidentState>, std::string op, util::Json) {
    co_return not_available_yet(op);
}

}  // namespace resident
