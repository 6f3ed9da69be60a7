#include "resident/login_ops.h"

#include "resident/stand_in.h"

namespace resident {

// Stand-in until the application sign-in is built.
Task<util::Json> op_login(std::shared_ptr<ResidentState>, std::string, util::Json) {
    co_return not_available_yet("login");
}

}  // namespace resident
