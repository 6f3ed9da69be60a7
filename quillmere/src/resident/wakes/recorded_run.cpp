/*
 * Runs a bounded `claude` child and, from the runner's per-process callback, writes the child's
 * process id into the in-flight register under the session key, inside the register's `with` call.
 */
#include "resident/wakes/recorded_run.h"

#include "resident/state/state.h"

namespace resident {

util::Result<resume::ChildOutput> run_recorded(const resume::Command& command, std::chrono::milliseconds limit,
                                               const std::string& session_key, ResidentState& state) {
    return resume::run_bounded(command, limit, [&](pid_t pid) {
        state.in_flight.with(
            [&](InFlight& in_flight) { in_flight.insert_or_assign(session_key, static_cast<std::uint32_t>(pid)); });
    });
}

}  // namespace resident
