#pragma once
// `quillmere hook stop | prompt`: Claude Code's Stop and UserPromptSubmit
// hook. Hands the session the wakes queued for it and never reports a
// failure to Claude Code.

#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "util/json.h"

namespace hook {

// One run of the hook: its word ("stop" or "prompt") and the JSON Claude
// Code gave on standard input (null when it was not JSON).
struct Invocation {
    std::string word;
    util::Json input;
};

// Reads standard input and settles what needs no resident, with no thread
// or event loop: the exit code when the hook is done (2, with the usage line
// printed, for any word but "stop" and "prompt"; 0 when the input names no
// session, or state.json holds no untaken item of it and no resident
// listens), else the invocation that asks the resident.
std::variant<int, Invocation> prepare(std::string word);

// Asks the resident for the session's wakes within 8 s and prints one answer
// line or nothing. Always 0.
boost::asio::awaitable<int> run_hook(Invocation hook);

}  // namespace hook
