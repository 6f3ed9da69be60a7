#pragma once
// resident/local: the local socket's side: connection server, op dispatcher and ops, streams, status, listings.
//
// The resident's side of quillmere.sock: one task per accepted connection,
// reading one request per line and answering each with one reply line.

#include <cstdint>
#include <memory>
#include <string>

#include "local/wire.h"
#include "resident/state/signals.h"
#include "util/json.h"

namespace resident {

class ResidentState;

// A connection being served: the socket with its line buffer, and the process
// id of the caller (0 when unknown).
struct Connection {
    local::LineStream stream;
    std::uint32_t peer_pid = 0;
};

// The task the run loop spawns for each accepted connection.
Task<void> connection_task(std::shared_ptr<ResidentState> state, local::Socket socket);

// Serves the connection until it ends; never fails.
Task<void> serve_connection(std::shared_ptr<ResidentState> state, local::Socket socket);

// The reply object with "v" 2 and then the request's "id" set, as one line.
std::string reply_line(util::Json reply, const util::Json& id);

}  // namespace resident
