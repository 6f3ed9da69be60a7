/*
 * Dispatches the plain requests of the local socket and carries out the small ops itself.
 * handle_op finds a table entry by exact name, builds an OpCall that carries the request's "team"
 * text, and calls the entry's adapter, which unpacks the call into that op's own arguments. The
 * pause, courier and dismiss ops change the persisted state through with_state, choose a
 * SaveTicket with save_or_confirm, call changed, and return the ticket in their OpReply so that
 * the connection server answers only once the change is on disk. "daemon" writes its own reply
 * before it runs any follow-up service manager calls on the blocking pool.
 */
#include "resident/local/ops.h"

#include <unistd.h>

#include <exception>
#include <optional>

#include <fmt/format.h>

#include "daemon/service.h"
#include "local/wire.h"
#include "resident/local/listings.h"
#include "resident/local/login_ops.h"
#include "resident/local/server.h"
#include "resident/local/service_ops.h"
#include "resident/local/status.h"
#include "resident/local/streams.h"
#include "resident/local/take_op.h"
#include "resident/local/trigger_ops.h"
#include "resident/local/wait_ops.h"
#include "resident/run.h"
#include "resident/state/state.h"
#include "resident/tokens/token_store.h"
#include "util/blocking.h"
#include "util/build_config.h"
#include "util/env.h"
#include "util/files.h"
#include "util/log.h"
#include "util/records.h"
#include "util/text.h"

using util::Json;

namespace resident {

namespace {

Json ok_reply() {
    Json reply = Json::object();
    reply["ok"] = true;
    return reply;
}

// A pause or courier-off record: who asked and when.
Json switch_record(const Json& request) {
    Json record = Json::object();
    record["at"] = util::now_ms();
    // A request without a string "by" is recorded as "this computer"; an empty string is kept as
    // given.
    record["by"] = by_arg(request, "this computer");
    return record;
}

Json read_log(const Json& request) {
    Json reply = ok_reply();
    // A missing "n", or one that is not a non-negative whole number, returns the last 50 lines.
    reply["lines"] = util::last_log_lines(count_arg(request, "n", 50));
    return reply;
}

// The save that carries an op's local record: a new one for a change. When
// nothing changed, the record is as asked only once the state is on disk: the
// newest save, or a new one when the newest write failed, so that an op asked
// again while the disk fails is not answered as done.
SaveTicket save_or_confirm(ResidentState& state, bool changed_anything) {
    if (changed_anything) return save_state(state);
    return state.saves().ask_unless_written();
}

// Puts the switch's record in place; whether that changed it.
bool set_switch(std::optional<Json>& kept, std::optional<Json> record) {
    // Two empty optionals compare equal, so resuming when already resumed reports no change; a new
    // record carries a fresh "at", so pausing twice counts as a change unless both come in the
    // same millisecond from the same asker.
    const bool differs = kept != record;
    kept = std::move(record);
    return differs;
}

Task<OpReply> set_paused(std::shared_ptr<ResidentState> state, Json request) {
    // A missing or non-boolean "paused" reads as true, so {"op":"pause"} pauses and only "paused":
    // false resumes.
    const bool paused = switch_arg(request, "paused");
    std::optional<Json> record;
    if (paused) record = switch_record(request);
    const bool differs = state->with_state([&](PersistedState& s) { return set_switch(s.paused, std::move(record)); });
    util::log_line("", paused ? "wakes paused on this computer (deliveries are still received and kept)"
                              : "wakes resumed on this computer");
    // changed runs even when nothing differs; the reply still waits on the ticket, so a repeat
    // while the disk fails is not answered as done.
    const SaveTicket change = save_or_confirm(*state, differs);
    changed(*state);
    Json reply = ok_reply();
    reply["paused"] = paused;
    co_return OpReply(std::move(reply), change);
}

Task<OpReply> set_courier(std::shared_ptr<ResidentState> state, Json request) {
    const bool on = switch_arg(request, "on");
    std::optional<Json> record;
    // The record is kept only while the courier is off, so an empty courier_off means on; as with
    // pause, a request without "on" turns it on.
    if (!on) record = switch_record(request);
    const bool differs =
        state->with_state([&](PersistedState& s) { return set_switch(s.courier_off, std::move(record)); });
    util::log_line("", on ? "delivering into open Claude Code sessions: on (a courier, one small model call per wake)"
                          : "delivering into open Claude Code sessions: off (open sessions get their wakes from "
                            "their wait, the Stop hook or the next prompt)");
    const SaveTicket change = save_or_confirm(*state, differs);
    changed(*state);
    Json reply = ok_reply();
    reply["on"] = on;
    co_return OpReply(std::move(reply), change);
}

Task<OpReply> dismiss(std::shared_ptr<ResidentState> state, Json request) {
    const std::string attention = util::json_str(request, "attention");
    const std::string session = util::json_str(request, "session");
    // An empty id or session matches nothing on its side, so a request with neither removes
    // nothing and falls to ask_unless_written; "session": "s1" alone removes every entry whose
    // session is "s1".
    const std::size_t removed = state->with_state(
        [&](PersistedState& s) { return remove_by_id_session(s.attention, attention, session); });
    const SaveTicket change = save_or_confirm(*state, removed > 0);
    changed(*state);
    Json reply = ok_reply();
    reply["dismissed"] = removed;
    co_return OpReply(std::move(reply), change);
}

// The service action on the blocking pool; a failure of the task itself
// becomes its description.
Task<daemonctl::ServiceAction> run_service_action_on_pool(std::string action, std::optional<std::string> app) {
    // The lambda captures action and app by value, so the job owns its arguments while it runs on
    // the pool.
    auto job = [action, app] { return daemonctl::run_service_action(action, app); };
    try {
        auto outcome = co_await util::run_blocking(std::move(job));
        co_return outcome;
    } catch (const std::exception& e) {
        // The exception text becomes a failed record with no follow-up calls, which serve_daemon
        // sends as a refusal.
        co_return daemonctl::ServiceAction{util::fail(e.what()), {}};
    }
}

// The service manager's calls on the blocking pool, one after the other.
Task<void> make_calls_on_pool(std::vector<daemonctl::ManagerCall> calls) {
    auto job = [calls] {
        // The outcome of each call is not looked at; one that throws ends the remaining calls, and
        // the exception is logged below.
        for (const auto& call : calls) daemonctl::run_capture(call);
    };
    try {
        co_await util::run_blocking(std::move(job));
    } catch (const std::exception& e) {
        util::log_line("", fmt::format("daemon: the service manager could not be asked: {}", e.what()));
    }
}

// Op "daemon" answers before the service manager stops or restarts a job
// that runs this very resident: that ends it.
Task<bool> serve_daemon(Connection& conn, std::shared_ptr<ResidentState> state, OpCall call) {
    const std::string action = util::json_str(call.request, "action");
    std::optional<std::string> app;
    // Only a path that passes is_app_path is passed on: "/Applications/Q.app" is, "Q.app" is
    // dropped and the action runs without an app.
    if (std::string given = util::json_str(call.request, "app"); is_app_path(given)) app = std::move(given);
    daemonctl::ServiceAction done = co_await run_service_action_on_pool(action, app);
    changed(*state);
    Json reply = done.record ? std::move(*done.record) : refusal(done.record.error());
    std::string line = reply_line(std::move(reply), util::field_or_null(call.request, "id"));
    // The reply is written before the follow-up calls, because stopping or restarting the job that
    // runs this resident ends it and no reply could go out afterwards.
    const bool written = co_await local::write_all(conn.stream.socket, std::move(line));
    // These calls run even when the write failed; written decides only whether the connection goes
    // on reading.
    if (!done.afterwards.empty()) co_await make_calls_on_pool(std::move(done.afterwards));
    co_return written;
}

// "wakes": the team resolved to its space, or taken literally when it names none.
Json list_wakes(ResidentState& state, const std::string& team, const Json& request) {
    std::optional<std::string> filter;
    // An empty team means no filter; a team that resolves to no space filters on its own text.
    // Without "n", at most 200 entries.
    if (!team.empty()) filter = resolve_space(state, team).value_or(team);
    return wakelog_entries(state, filter, count_arg(request, "n", 200));
}

}  // namespace

Json refusal(std::string message) {
    Json reply = Json::object();
    reply["ok"] = false;
    reply["message"] = std::move(message);
    return reply;
}

OpReply service_work_reply(Json reply, std::optional<SaveTicket> change) {
    OpReply answered(std::move(reply), change);
    answered.records_service_work = true;
    return answered;
}

Json not_saved(const std::string& reason) {
    return refusal(fmt::format("Quillmere could not save the change: {}.", reason));
}

std::uint64_t count_arg(const Json& request, std::string_view key, std::uint64_t fallback) {
    return util::as_u64(util::field(request, key)).value_or(fallback);
}

bool switch_arg(const Json& request, std::string_view key) {
    return util::as_bool(util::field(request, key)) != false;
}

std::string by_arg(const Json& request, std::string_view fallback) {
    return util::as_str(util::field(request, "by")).value_or(std::string(fallback));
}

bool matches_id_session(const Json& entry, std::string_view id, std::string_view session) {
    const auto entry_id = util::as_str(util::field(entry, "id"));
    const auto entry_session = util::as_str(util::field(entry, "session"));
    // Either side matching is enough; with both id and session empty the entry never matches.
    return (!id.empty() && entry_id == id) || (!session.empty() && entry_session == session);
}

std::size_t remove_by_id_session(std::vector<Json>& entries, std::string_view id, std::string_view session) {
    // std::erase_if removes in place and returns how many entries it removed.
    return std::erase_if(entries, [&](const Json& entry) { return matches_id_session(entry, id, session); });
}

bool is_app_path(std::string_view path) {
    // The check is only on the text: "/.app", 5 bytes, passes, while ".app" fails for lacking the
    // leading "/".
    return path.size() > 3 && path.starts_with('/') && path.ends_with(".app");
}

Json hello_reply(ResidentState& state) {
    Json reply = ok_reply();
    reply["version"] = util::build::version;
    reply["protocol"] = local::protocol_version;
    reply["accepts"] = Json::array({1, 2});
    static const std::int64_t pid = ::getpid();  // a system call each time otherwise
    reply["pid"] = pid;
    reply["stay"] = state.stay.load();
    reply["exe"] = state.exe.path;
    // Null when the executable carries no stamp.
    reply["binary"] = state.exe.stamp ? Json(*state.exe.stamp) : Json();
    reply["stale"] = binary_changed(state);
    reply["build"] = util::build_kind();
    reply["store"] = std::string(state.store->name());
    return reply;
}

namespace {

Task<OpReply> hello(std::shared_ptr<ResidentState> state, OpCall) { co_return hello_reply(*state); }
// The connection server stops the resident once this reply is written.
Task<OpReply> stop(std::shared_ptr<ResidentState>, OpCall) { co_return ok_reply(); }
Task<OpReply> status_op(std::shared_ptr<ResidentState> state, OpCall) { co_return status(*state); }
Task<OpReply> log_op(std::shared_ptr<ResidentState>, OpCall call) { co_return read_log(call.request); }
Task<OpReply> wakes(std::shared_ptr<ResidentState> state, OpCall call) {
    co_return list_wakes(*state, call.team, call.request);
}

// Adapters from the table's one handler shape to each op's own arguments;
// an op that answers a bare reply object changes nothing of its own.
template <auto op>
Task<OpReply> with_request(std::shared_ptr<ResidentState> state, OpCall call) {
    co_return co_await op(std::move(state), std::move(call.request));
}
template <auto op>
Task<OpReply> with_team(std::shared_ptr<ResidentState> state, OpCall call) {
    co_return co_await op(std::move(state), std::move(call.team), std::move(call.request));
}
template <auto op>
Task<OpReply> with_name(std::shared_ptr<ResidentState> state, OpCall call) {
    // Passes the table name of the op, so one handler listed under two names, as trigger_cancel
    // is, receives the name that was asked.
    co_return co_await op(std::move(state), std::move(call.op), std::move(call.request));
}

// Fields follow OpEntry's order of name, reply, stream and answer: an entry with only a reply
// handler is a plain op, a null reply followed by a stream handler is a stream, and two nulls
// followed by a handler answer on the connection.
constexpr OpEntry op_entries[] = {
    {"hello", hello},
    {"wait", nullptr, serve_wait},
    {"listen", nullptr, serve_listen},
    {"watch", nullptr, serve_watch},
    {"stop", stop},
    {"status", status_op},
    {"log", log_op},
    {"pause", with_request<set_paused>},
    {"courier", with_request<set_courier>},
    {"dismiss", with_request<dismiss>},
    {"daemon", nullptr, nullptr, serve_daemon},
    {"waits", with_request<list_subscriptions>},
    {"triggers", with_request<list_triggers>},
    {"wakes", wakes},
    {"history", with_request<wake_history>},
    {"subscribe", with_team<op_subscribe>},
    {"hold", with_team<op_hold>},
    {"take", nullptr, nullptr, serve_take},
    {"cancel", with_team<op_cancel>},
    {"resume", with_team<op_resume>},
    {"login", with_team<op_login>},
    {"logout", with_team<op_logout>},
    {"adopt", with_team<op_adopt>},
    {"check_spaces", with_team<op_check_spaces>},
    {"api", with_team<op_api>},
    {"trigger_create", with_request<trigger_create>},
    {"trigger_cancel", with_name<trigger_cancel>},
    {"trigger_pause", with_name<trigger_cancel>},
};

}  // namespace

std::span<const OpEntry> op_table() { return op_entries; }

const OpEntry* find_op(std::string_view name) {
    // A linear scan in table order; the first entry whose name is exactly equal wins.
    for (const OpEntry& entry : op_entries) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

Task<OpReply> handle_op(std::shared_ptr<ResidentState> state, std::string op, Json request) {
    const OpEntry* entry = find_op(op);
    // Names are matched exactly; a stream never reaches the dispatcher.
    if (!entry || !entry->reply) co_return refusal(fmt::format("unknown op {}", op));
    // Braced initialization runs left to right, so "team" is read from the request before the
    // request is moved into the call; an absent team gives the empty string.
    OpCall call{std::move(op), util::json_str(request, "team"), std::move(request)};
    co_return co_await entry->reply(std::move(state), std::move(call));
}

}  // namespace resident
