#pragma once
// A client that is a chosen caller (TEST_CLIENT_BIN): the person, from a
// process whose parent is init, so that no process above it is the test's
// (whatever runs the tests may itself run under Claude Code); or whoever
// starts it, such as the stand-in `claude` running it as its Bash tool.

#include <filesystem>
#include <string>

#include "support/run_program.h"
#include "util/json.h"

namespace testing_support {

// The exit code of a detached run that found a Claude Code process among
// its ancestors all the same; its standard error says which.
inline constexpr int kDetachedSkip = 77;

// run_program with the program started by a detached client.
ProgramResult run_detached(ProgramRun run);

// The words that make the client send one line to the socket and print the
// one reply line (the program is TEST_CLIENT_BIN).
std::vector<std::string> request_words(const std::filesystem::path& socket, const util::Json& request);

// Sends the request from a detached client; "out" holds the reply line.
ProgramResult request_detached(const std::filesystem::path& socket, const util::Json& request);

}  // namespace testing_support
