#pragma once
// The page's bridge: `window.__qmBridge` with invoke and listen, injected
// into the app's page, and the four window commands behind it.

#include <webkit2/webkit2.h>

#include <string>

#include "link/json.h"
#include "util/result.h"

namespace quillmere_app {

struct Shell;

// Injects the bridge's script and receives its calls.
void install_bridge(Shell& shell, WebKitUserContentManager* content);

// A decoded invocation: the command's name and its argument object.
struct Invocation {
    std::string command;
    Json args;
};

// The invocation of a message from the page, or the sentence that refuses
// it (an unknown command, a missing or mistyped argument).
util::Result<Invocation> decode_invocation(const Json& message);

}  // namespace quillmere_app
