#include "resident/stand_in.h"

#include <fmt/format.h>

namespace resident {

util::Json not_available_yet(std::string_view what) {
    util::Json reply = util::Json::object();
    reply["ok"] = false;
    reply["message"] = fmt::format("{} is not available yet", what);
    return reply;
}

}  // namespace resident
