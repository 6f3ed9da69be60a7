#pragma once
// The client without an event loop. The short commands that make one or two
// exchanges with a running resident of this version (the hooks, status) use
// it before any thread or event loop exists; anything else (no resident, or
// one to start or replace) is left to connect_or_start.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "local/wire.h"
#include "util/json.h"
#include "util/platform.h"
#include "util/result.h"

namespace local {

using Deadline = std::chrono::steady_clock::time_point;

// A connection whose reads and writes wait in poll, within the time left.
struct QuickConn {
    explicit QuickConn(util::Descriptor socket) : fd(std::move(socket)) {}
    util::Descriptor fd;
    LineBuffer buffer;
    std::uint64_t next_id = 1;
};

// As call_raw and call, ending at the op's reply_limit or at `until`,
// whichever comes first, with the same failures. `keep` leaves members out
// of the reply as it is read (see util::parse_json).
util::Result<util::Json> quick_call_raw(QuickConn& conn, std::string_view op, util::Json args, Deadline until,
                                        util::Json::parser_callback_t keep = nullptr);
util::Result<util::Json> quick_call(QuickConn& conn, std::string_view op, util::Json args, Deadline until,
                                    util::Json::parser_callback_t keep = nullptr);

// What quick_connect came to.
struct QuickStart {
    std::optional<QuickConn> conn;     // a current resident answered "hello" (request 1) on it
    std::optional<std::string> error;  // a resident took the connection and never answered: the end
    bool listened = false;             // something took the connection
};

// Connects to this data folder's socket and says hello, as connect_or_start
// does first.
QuickStart quick_connect(Deadline until);

}  // namespace local
