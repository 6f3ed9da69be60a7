#pragma once
// Running the program, or sending one request line to the resident, as the
// person: from a process whose parent is init, so that no process above the
// client is the test's (whatever runs the tests may itself run under Claude
// Code). The client is the detached tool (DETACHED_BIN).

#include <filesystem>
#include <string>

#include "support/run_program.h"
#include "util/json.h"

namespace testing_support {

// The exit code of a detached run that found a Claude Code process among
// its ancestors all the same; its standard error says which.
inline constexpr int kDetachedSkip = 77;

// run_program with the program started by the detached tool.
ProgramResult run_detached(ProgramRun run);

// Sends the request as one line to the socket from a detached process and
// reads one reply line. The result's "out" holds the reply line.
ProgramResult request_detached(const std::filesystem::path& socket, const util::Json& request);

}  // namespace testing_support
