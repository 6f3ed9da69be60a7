#pragma once
// Each signed-in space's connection to the service.

#include <memory>
#include <string>

namespace resident {

class ResidentState;

// Starts the space's connection task, at most once at a time per space;
// returns at once.
void start_link(std::shared_ptr<ResidentState> state, std::string space);

}  // namespace resident
