#include "resident/listings.h"

#include "resident/stand_in.h"

namespace resident {

// Stand-in until the waits listing is built.
Task<util::Json> list_subscriptions(std::shared_ptr<ResidentState>, util::Json) {
    co_return not_available_yet("waits");
}

// Stand-in until the triggers listing is built.
Task<util::Json> list_triggers(std::shared_ptr<ResidentState>, util::Json) {
    co_return not_available_yet("triggers");
}

// Stand-in until the wake history is built.
Task<util::Json> wake_history(std::shared_ptr<ResidentState>, util::Json) {
    co_return not_available_yet("history");
}

// Stand-in until the local wake log listing is built.
util::Json wakelog_entries(ResidentState&, std::optional<std::string>, std::uint64_t) {
    return not_available_yet("wakes");
}

}  // namespace resident
