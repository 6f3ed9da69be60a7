#pragma once
// The op table of quillmere.sock, the dispatcher of every request that is
// not a stream, and the simple ops it carries out itself.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "resident/state/save_line.h"
#include "resident/state/signals.h"
#include "util/json.h"

namespace resident {

// {"ok": false, "message": message}: an op's answer when it refuses or fails.
util::Json refusal(std::string message);

class ResidentState;
struct Connection;

// One request as the dispatcher hands it to an op.
struct OpCall {
    std::string op;
    std::string team;     // the request's "team" text; empty when none was given
    util::Json request;   // the whole request, "_peer" included
};

// What a plain op answers: its reply object, which starts with "ok" (the
// connection server adds "v" and "id"), and, when the op changed the state,
// the save that carries its change. A reply of success goes out only once
// that change is on disk, and becomes the failure when its write fails;
// unless the change records what the service has already done: that reply
// stays, with the failure beside it as "notSaved", so that nobody asks the
// service to do it again.
struct OpReply {
    OpReply() = default;
    OpReply(util::Json reply, std::optional<SaveTicket> change = std::nullopt)
        : reply(std::move(reply)), change(change) {}
    util::Json reply;
    std::optional<SaveTicket> change;
    bool records_service_work = false;
};

// The OpReply of an op whose change records what the service has done.
OpReply service_work_reply(util::Json reply, std::optional<SaveTicket> change);

// The reply of an op whose change is made but could not be written to state.json.
util::Json not_saved(const std::string& reason);

// One op of the local socket. A plain op gives its OpReply; one that must act
// once its reply is written (or not written) answers on the connection
// itself, in the same form. A stream op runs on the connection, its replies
// and events start with "v" and "id". Both that run on the connection tell
// whether it goes on reading requests.
struct OpEntry {
    std::string_view name;
    Task<OpReply> (*reply)(std::shared_ptr<ResidentState> state, OpCall call) = nullptr;
    Task<bool> (*stream)(Connection& conn, std::shared_ptr<ResidentState> state, util::Json request) = nullptr;
    Task<bool> (*answer)(Connection& conn, std::shared_ptr<ResidentState> state, OpCall call) = nullptr;

    bool streams() const { return stream != nullptr; }
    bool answers() const { return answer != nullptr; }
};

// Every op, each name once.
std::span<const OpEntry> op_table();
// The op of exactly that name (case matters); null when there is none.
const OpEntry* find_op(std::string_view name);

// The reply of one plain op; never fails (a refusal is "ok" false, and a
// name that is no plain op is refused as "unknown op {name}"). Holds no lock
// of the state while it waits.
Task<OpReply> handle_op(std::shared_ptr<ResidentState> state, std::string op, util::Json request);

// Argument readers shared by every op. A missing argument or one of another
// type reads as absent and takes the default; none of them refuses.

// A count: a JSON number written as a non-negative whole number, else the default.
std::uint64_t count_arg(const util::Json& request, std::string_view key, std::uint64_t fallback);
// A switch: false only when it is the JSON value false.
bool switch_arg(const util::Json& request, std::string_view key);
// Who asked: the value whenever it is a JSON string (the empty one included),
// else the default.
std::string by_arg(const util::Json& request, std::string_view fallback);

// Whether the entry's "id" text is `id` (when not empty) or its "session"
// text is `session` (when not empty).
bool matches_id_session(const util::Json& entry, std::string_view id, std::string_view session);
// Removes the entries that matches_id_session picks; the count removed.
std::size_t remove_by_id_session(std::vector<util::Json>& entries, std::string_view id, std::string_view session);

// An application bundle path: longer than 3 bytes, starting "/", ending ".app".
bool is_app_path(std::string_view path);

// The reply of "hello".
util::Json hello_reply(ResidentState& state);

}  // namespace resident
