#pragma once
// `quillmere hook stop | prompt`: Claude Code's Stop and UserPromptSubmit
// hook. Hands the session the wakes queued for it and never reports a
// failure to Claude Code.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "util/json.h"

namespace hook {

// Runs the hook named by the word after "hook" (empty when there is none);
// prints one answer line or nothing. Gives 2 for any word but "stop" and
// "prompt", else 0.
boost::asio::awaitable<int> run_hook(std::string word);

// The text the resident hands the input's session ("stop hook" or "prompt
// hook" taking it); the empty text when there is nothing, whatever the
// reason. Starts a resident only when state.json shows an untaken item of
// the session.
boost::asio::awaitable<std::string> take(util::Json input, std::string by);

}  // namespace hook
