#pragma once
// The op dispatcher: every request on quillmere.sock that is not a stream,
// with the simple ops it carries out itself.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "resident/state/signals.h"
#include "util/json.h"

namespace resident {

// {"ok": false, "message": message}: an op's answer when it refuses or fails.
util::Json refusal(std::string message);

class ResidentState;

// The reply object of one op; never fails (a refusal is "ok" false). Holds
// no lock of the state while it waits.
Task<util::Json> handle_op(std::shared_ptr<ResidentState> state, std::string op, util::Json request);

// Argument readers shared by every op. A missing argument or one of another
// type reads as absent and takes the default; none of them refuses.

// A count: a JSON number written as a non-negative whole number, else the default.
std::uint64_t count_arg(const util::Json& request, std::string_view key, std::uint64_t fallback);
// A switch: false only when it is the JSON value false.
bool switch_arg(const util::Json& request, std::string_view key);
// Who asked: the value whenever it is a JSON string (the empty one included),
// else the default.
std::string by_arg(const util::Json& request, std::string_view fallback);

// The last n lines of the log text, oldest first; "\r\n" ends a line like "\n".
util::Json last_lines(std::string_view text, std::uint64_t n);

// Removes the entries whose "id" text is `id` (when not empty) or whose
// "session" text is `session` (when not empty); the count removed.
std::size_t remove_by_id_session(std::vector<util::Json>& entries, std::string_view id, std::string_view session);

// An application bundle path: longer than 3 bytes, starting "/", ending ".app".
bool is_app_path(std::string_view path);

// The reply of "hello".
util::Json hello_reply(ResidentState& state);

}  // namespace resident
