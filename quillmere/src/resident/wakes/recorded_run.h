#pragma once
// A `claude` child run for a session in delivery: the runner's recording
// form, which puts the child's process id into the sessions-in-delivery
// register once it runs, so that the live-session lookup passes over the
// resident's own children.

#include <chrono>
#include <string>

#include "resume/runner.h"
#include "util/result.h"

namespace resident {

class ResidentState;

// resume::run_bounded that sets the register entry of `session_key` to the
// child's process id once the child and its readers run (nothing when it
// cannot be started). Removing the entry is the caller's business. Blocks.
util::Result<resume::ChildOutput> run_recorded(const resume::Command& command, std::chrono::milliseconds limit,
                                               const std::string& session_key, ResidentState& state);

}  // namespace resident
