#pragma once
// `quillmere hook stop | prompt`: Claude Code's Stop and UserPromptSubmit
// hook. Hands the session the wakes queued for it and never reports a
// failure to Claude Code.

#include <chrono>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "util/json.h"

namespace hook {

// One run of the hook: its word ("stop" or "prompt"), the JSON Claude Code
// gave on standard input (null when it was not JSON) and the end of its 8 s.
struct Invocation {
    std::string word;
    util::Json input;
    std::chrono::steady_clock::time_point until;
};

// Reads standard input and does what needs no event loop, with no thread:
// asks a running resident of this version for the session's wakes within
// 8 s and prints one answer line or nothing. The exit code when the hook is
// done (2, with the usage line printed, for any word but "stop" and
// "prompt"; else 0, also when the input names no session, or no resident
// listens and state.json holds no untaken item of the session), else the
// invocation that starts or replaces the resident first.
std::variant<int, Invocation> prepare(std::string word);

// Connects (starting or replacing the resident) and asks for the session's
// wakes before the invocation's deadline; prints one answer line or nothing.
// Always 0.
boost::asio::awaitable<int> run_hook(Invocation hook);

}  // namespace hook
