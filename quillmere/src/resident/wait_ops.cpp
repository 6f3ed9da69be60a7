#include "resident/wait_ops.h"

#include "resident/stand_in.h"

namespace resident {

// Stand-in until subscriptions are relayed to the service.
Task<util::Json> op_subscribe(std::shared_ptr<ResidentState>, std::string, util::Json) {
    co_return not_available_yet("subscribe");
}

// Stand-in until holding a wait on this computer is built.
Task<util::Json> op_hold(std::shared_ptr<ResidentState>, std::string, util::Json) {
    co_return not_available_yet("hold");
}

// Stand-in until cancelling a wait through the service is built.
Task<util::Json> op_cancel(std::shared_ptr<ResidentState>, std::string, util::Json) {
    co_return not_available_yet("cancel");
}

// Stand-in until resuming a subscription through the service is built.
Task<util::Json> op_resume(std::shared_ptr<ResidentState>, std::string, util::Json) {
    co_return not_available_yet("resume");
}

}  // namespace resident
