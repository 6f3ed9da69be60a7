#include "resident/service_ops.h"

#include "resident/stand_in.h"

namespace resident {

// Stand-in until signing out of a space is built.
Task<util::Json> op_logout(std::shared_ptr<ResidentState>, std::string, util::Json) {
    co_return not_available_yet("logout");
}

// Stand-in until a sign-in made elsewhere can be kept here.
Task<util::Json> op_adopt(std::shared_ptr<ResidentState>, std::string, util::Json) {
    co_return not_available_yet("adopt");
}

// Stand-in until the spaces refresh is built.
Task<util::Json> op_check_spaces(std::shared_ptr<ResidentState>, std::string, util::Json) {
    co_return not_available_yet("check_spaces");
}

// Stand-in until requests can be relayed to the service's API.
Task<util::Json> op_api(std::shared_ptr<ResidentState>, std::string, util::Json) {
    co_return not_available_yet("api");
}

}  // namespace resident
