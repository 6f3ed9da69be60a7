#include "resident/local/server.h"

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <optional>

#include <fmt/format.h>

#include "local/replies.h"
#include "resident/local/ops.h"
#include "resident/state/state.h"
#include "util/env.h"
#include "util/log.h"

using util::Json;

namespace resident {

namespace {

struct PeerCredentials {
    std::optional<uid_t> uid;
    std::uint32_t pid = 0;  // 0 when the socket reports none
};

PeerCredentials peer_credentials(int fd) {
    PeerCredentials peer;
#ifdef __APPLE__
    uid_t uid;
    gid_t gid;
    if (::getpeereid(fd, &uid, &gid) == 0) peer.uid = uid;
    pid_t pid = 0;
    socklen_t size = sizeof pid;
    if (::getsockopt(fd, SOL_LOCAL, LOCAL_PEERPID, &pid, &size) == 0 && pid > 0)
        peer.pid = static_cast<std::uint32_t>(pid);
#else
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0) {
        peer.uid = cred.uid;
        if (cred.pid > 0) peer.pid = static_cast<std::uint32_t>(cred.pid);
    }
#endif
    return peer;
}

std::int64_t now() {
    return static_cast<std::int64_t>(util::now_ms());
}

// Counts the connection while it is served; the idle check reads both values.
class ActiveConnection {
public:
    explicit ActiveConnection(ResidentState& state) : state_(state) {
        state_.open_connections.fetch_add(1);
        state_.last_activity.store(now());
    }
    ~ActiveConnection() {
        state_.open_connections.fetch_sub(1);
        state_.last_activity.store(now());
    }
    ActiveConnection(const ActiveConnection&) = delete;
    ActiveConnection& operator=(const ActiveConnection&) = delete;

private:
    ResidentState& state_;
};

void end_connection(local::Socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(local::Socket::shutdown_send, ignored);
    socket.close(ignored);
}

// One request, answered by its stream or by the dispatcher; whether the
// connection goes on.
Task<bool> serve_request(std::shared_ptr<ResidentState> state, Connection& conn, std::string line) {
    Json request = util::parse_json(line).value_or(Json());
    if (request.is_object()) util::set_key(request, "_peer", conn.peer_pid);
    const Json* given_id = util::field(request, "id");
    const Json id = given_id ? *given_id : Json();
    const std::string op = util::json_str(request, "op");

    // What an op keeps of its request must stay readable in state.json and
    // small there: no op takes a request nested deeper than anything kept.
    if (util::nests_deeper(request, util::max_kept_depth)) {
        util::log_line("", fmt::format("a local connection (pid {}) sent a request nested deeper than {} levels; it "
                                       "is refused",
                                       conn.peer_pid, util::max_kept_depth));
        std::string reply_text = reply_line(
            refusal(fmt::format("The request nests deeper than {} levels; nothing that deep is taken.",
                                util::max_kept_depth)),
            id);
        co_return co_await local::write_all(conn.stream.socket, std::move(reply_text));
    }

    const OpEntry* entry = find_op(op);
    if (entry && entry->streams()) co_return co_await entry->stream(conn, state, std::move(request));
    if (entry && entry->answers()) {
        OpCall call{op, util::json_str(request, "team"), std::move(request)};
        co_return co_await entry->answer(conn, state, std::move(call));
    }

    const SaveTicket before = state->saves().newest();
    OpReply answered = co_await handle_op(state, op, std::move(request));
    Json reply = std::move(answered.reply);
    // A reply tells of a change only once the change is on disk, and an op
    // tells when its own change could not be saved; what else was saved
    // meanwhile is waited for, but its failure is not the op's.
    if (answered.change) {
        const util::Result<void> on_disk = co_await saved(*state, *answered.change);
        if (!on_disk && util::json_true(reply, "ok")) {
            if (answered.records_service_work) util::set_key(reply, local::not_saved_key, on_disk.error());
            else reply = not_saved(on_disk.error());
        }
    } else if (const SaveTicket after = state->saves().newest(); after.number > before.number) {
        co_await saved(*state, after);
    }
    std::string reply_text = reply_line(std::move(reply), id);
    const bool written = co_await local::write_all(conn.stream.socket, std::move(reply_text));
    if (!written) co_return false;
    if (op == "stop") {
        state->stop_signal.notify_one();
        co_return false;
    }
    co_return true;
}

}  // namespace

std::string reply_line(Json reply, const Json& id) {
    util::set_key(reply, "v", local::protocol_version);
    util::set_key(reply, "id", id);
    std::string line = util::dump(reply);
    line += '\n';
    return line;
}

Task<void> connection_task(std::shared_ptr<ResidentState> state, local::Socket socket) {
    co_await serve_connection(std::move(state), std::move(socket));
}

Task<void> serve_connection(std::shared_ptr<ResidentState> state, local::Socket socket) {
    ActiveConnection active(*state);
    const PeerCredentials peer = peer_credentials(socket.native_handle());
    Connection conn{local::LineStream(std::move(socket), local::request_line_limit), peer.pid};
    // Only the resident's own user may talk to it; anyone else, or a peer
    // whose user cannot be told, is closed without a word.
    if (peer.uid == ::geteuid()) {
        for (;;) {
            auto line = co_await local::read_line(conn.stream);
            if (!line) break;
            state->last_activity.store(now());
            const bool go_on = co_await serve_request(state, conn, std::move(*line));
            if (!go_on) break;
        }
    }
    if (conn.stream.too_long)
        util::log_line("", fmt::format("a local connection (pid {}) sent a line over 1 MiB; it is closed", peer.pid));
    end_connection(conn.stream.socket);
}

}  // namespace resident
