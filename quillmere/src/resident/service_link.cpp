#include "resident/service_link.h"

#include "resident/state.h"

namespace resident {

// Stand-in until the service connection is built: makes the space's entry in
// the links map and starts nothing.
void start_link(std::shared_ptr<ResidentState> state, std::string space) {
    state->links.with([&](Links& links) { links.try_emplace(space); });
}

}  // namespace resident
