/*
 * Handles the local trigger ops: making a trigger, and cancelling, pausing or resuming one. A
 * create works out who is asking from the caller's process tree and the request's "by". It then
 * picks a permission mode: the person's is parsed, and an agent's is capped by its own session's
 * mode. After checking the folder and model it posts to the service and keeps the answer as a
 * local record in the state's subs, under the trigger's id. Cancel and pause validate the id,
 * limit agents to their own session's triggers, tell the service when the team is signed in, and
 * then update that local record. Process walks, disk looks and session-mode reads run on the
 * blocking pool.
 */
#include "resident/local/trigger_ops.h"

#include <sys/types.h>

#include <exception>
#include <algorithm>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "resident/local/claude_paths.h"
#include "resident/local/ops.h"
#include "resident/local/trigger_view.h"
#include "resident/local/wait_ops.h"
#include "resident/service/service_request.h"
#include "resident/state/messages.h"
#include "resident/state/state.h"
#include "resident/state/trigger_run.h"
#include "resident/wakes/sessions.h"
#include "resume/permission_mode.h"
#include "trigger/ancestor.h"
#include "trigger/checks.h"
#include "util/addresses.h"
#include "util/blocking.h"
#include "util/env.h"
#include "util/log.h"
#include "util/records.h"
#include "util/text.h"

using resume::PermissionMode;
using util::Json;

namespace resident {

namespace {

// {"ok": false, "error": code, "message": message}.
Json coded_refusal(std::string_view code, std::string message) {
    Json reply = Json::object();
    reply["ok"] = false;
    reply["error"] = std::string(code);
    reply["message"] = std::move(message);
    return reply;
}

// The caller's process id as the socket server stamped it; 0 when missing.
pid_t peer_of(const Json& request) {
    // "_peer" must be a positive integer that fits pid_t; anything else, such as -5, 0 or a value
    // past the largest pid_t, gives 0.
    const auto peer = util::as_i64(util::field(request, "_peer"));
    return peer && *peer > 0 && *peer <= std::numeric_limits<pid_t>::max() ? static_cast<pid_t>(*peer) : 0;
}

// The Claude Code process among the caller and its parents, walked on the
// blocking pool; a walk that could not run counts as one.
Task<std::optional<std::string>> caller_claude(pid_t peer) {
    // Captures the pid by value, since the walk runs on a pool thread.
    auto walk = [peer] { return trigger::claude_ancestor(peer); };
    try {
        auto found = co_await util::run_blocking(std::move(walk));
        co_return found;
    } catch (const std::exception&) {
        co_return std::optional<std::string>("unknown");
    }
}

bool is_directory(const std::string& folder) {
    // The error_code overload does not throw: a path that cannot be examined counts as not a
    // directory.
    std::error_code error;
    return std::filesystem::is_directory(folder, error);
}

bool asks_bypass(const std::optional<std::string>& mode) {
    // An absent or blank mode never asks for bypass; otherwise only a mode that parses to
    // bypassPermissions does.
    if (!mode || util::trim(*mode).empty()) return false;
    const auto parsed = PermissionMode::parse(*mode);
    return parsed && parsed->value() == PermissionMode::Value::BypassPermissions;
}

// A text that is not empty once trimmed; none otherwise.
std::optional<std::string> trimmed_text(const Json* value) {
    const auto text = util::as_str(value);
    if (!text) return std::nullopt;
    std::string trimmed = util::trim(*text);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::optional<std::string> non_empty_text(const Json* value) {
    // Unlike trimmed_text, whitespace is kept, so "  " counts as text here; only a missing,
    // non-string or empty value gives none.
    auto text = util::as_str(value);
    if (!text || text->empty()) return std::nullopt;
    return text;
}

// Who asks and in which mode the trigger's sessions may run.
struct Chosen {
    // True only when the request says "person" and no Claude Code process was found above the
    // caller.
    bool person = false;
    // The chosen PermissionMode's name, as stored in the run and compared for bypass.
    std::string mode;
    std::optional<SessionMode> session_mode;  // an agent's own session's
};

// The folder, the model and where `claude` is found: what the run needs
// from the disk, looked at on the blocking pool.
struct RunOnDisk {
    // True only for an absolute path that is a directory.
    bool folder_ok = false;
    std::optional<std::string> path;
    std::optional<std::string> claude;
};

Task<RunOnDisk> look_at_disk(std::string folder, std::optional<std::string> given_path,
                             std::optional<std::string> given_claude) {
    // The lambda holds copies of its inputs, so the pool thread reads none of the coroutine's
    // variables.
    auto look = [folder, given_path, given_claude] {
        RunOnDisk found;
        // A relative folder is refused before the disk is touched, because && stops before
        // is_directory.
        found.folder_ok = folder.starts_with('/') && is_directory(folder);
        found.path = path_var(given_path);
        // The search for `claude` uses the path just resolved, so the path must be found first.
        found.claude = claude_path_text(given_claude, found.path);
        return found;
    };
    RunOnDisk found = co_await util::run_blocking(std::move(look));
    co_return found;
}

Task<SessionMode> session_mode_on_pool(std::shared_ptr<ResidentState> state, std::string session_id,
                                       std::optional<std::string> config_dir, std::optional<std::string> claim) {
    // Copying the shared_ptr into the lambda keeps the state alive while the pool runs
    // session_mode.
    auto ask = [state, session_id, config_dir, claim] { return session_mode(*state, session_id, config_dir, claim); };
    SessionMode mode = co_await util::run_blocking(std::move(ask));
    co_return mode;
}

std::string made_by(bool person, const Json& request, const std::optional<std::string>& session_id) {
    // A person's record shows the request's "from"; an agent's shows its session when one was
    // given, for example "an agent (session abc)".
    if (person) return util::json_str(request, "from");
    return session_id ? fmt::format("an agent (session {})", *session_id) : std::string("an agent");
}

Json local_record(const std::string& space, const Json& trigger, bool person, const std::string& folder,
                  const trigger::TriggerRun& run, const std::optional<std::string>& session_id,
                  const std::string& by, const std::optional<SessionMode>& session_mode) {
    // The record kept under p.subs[id] for a trigger. "name", "repeat", "createdAt" and
    // "expiresAt" come from the service's trigger, or are null when it lacks them.
    Json record = Json::object();
    record["space"] = space;
    record["kind"] = "trigger";
    record["name"] = util::field_or_null(trigger, "name");
    // "why" takes the trigger's name as well.
    record["why"] = util::field_or_null(trigger, "name");
    record["repeat"] = util::field_or_null(trigger, "repeat");
    record["via"] = person ? "person" : "agent";
    record["agent"] = "claude-code";
    record["folder"] = folder;
    record["delivery"] = "trigger";
    record["createdAt"] = util::field_or_null(trigger, "createdAt");
    record["expiresAt"] = util::field_or_null(trigger, "expiresAt");
    // Starts not ended; end_locally later sets a time here and "endedWhy".
    record["ended"] = nullptr;
    record["session"] = nullptr;
    record["run"] = write_run(run);
    // not_this_session compares an agent's session against this; a person's trigger made without a
    // session stores null.
    record["bySession"] = util::text_or_null(session_id);
    record["madeBy"] = by;
    if (session_mode) {
        record["sessionMode"] = Json::object({{"mode", session_mode->mode}, {"source", session_mode->source}});
    } else {
        record["sessionMode"] = nullptr;
    }
    return record;
}

// A trigger's id: 7 to 41 bytes, "g" first, then ASCII letters, digits, "-" and "_".
bool is_trigger_id(std::string_view id) {
    // For example, "g" followed by six letters passes at 7 bytes, while "gabc12" fails at 6. Any
    // byte outside ASCII fails, and the first byte must be a lowercase g.
    if (id.size() < 7 || id.size() > 41 || !id.starts_with('g')) return false;
    return std::ranges::all_of(id, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

Json ok_space_status(const std::string& space, unsigned status) {
    Json reply = Json::object();
    reply["ok"] = true;
    reply["space"] = space;
    reply["status"] = status;
    return reply;
}

// An agent may change only the triggers its own session made; none when it may.
std::optional<Json> not_this_session(ResidentState& state, const std::string& id, const Json& request) {
    // Empty when the id has no local record or the record has no "bySession".
    const std::string by_session = state.read_state([&](const PersistedState& p) {
        const Json* record = util::field(p.subs, id);
        return record ? util::json_str(*record, "bySession") : std::string();
    });
    const auto session = util::as_str(util::field(request, "session"));
    // An empty by_session always refuses, so an agent cannot change a trigger made by the person,
    // made elsewhere, or not recorded here. A request without a string "session" never matches.
    if (!by_session.empty() && session == by_session) return std::nullopt;
    return coded_refusal("not_this_session",
                         fmt::format("An agent changes only the triggers its own session made; {} wasn't made by "
                                     "this session. The person can, in the Quillmere app or on {}.",
                                     id, util::site_host()));
}

// Ends the local record of a cancelled trigger, when it is there; whether it was.
bool end_locally(ResidentState& state, const std::string& space, const std::string& id) {
    // The time is read before the state is locked.
    const auto now = static_cast<std::int64_t>(util::now_ms());
    const bool recorded = state.with_state([&](PersistedState& p) {
        auto it = p.subs.find(id);
        // A missing or non-object record writes nothing and reports false.
        if (it == p.subs.end() || !it->is_object()) return false;
        util::set_key(*it, "ended", now);
        util::set_key(*it, "endedWhy", "cancelled");
        return true;
    });
    // Logged whether or not a local record was there.
    util::log_line(space, fmt::format("cancelled trigger {} from this computer", id));
    return recorded;
}

bool has_record(ResidentState& state, const std::string& id) {
    return state.read_state([&](const PersistedState& p) {
        const Json* record = util::field(p.subs, id);
        return record != nullptr && record->is_object();
    });
}

// Notes a pause or resume in the trigger's local record, when it is there; whether it was.
bool note_pause(ResidentState& state, const std::string& space, const std::string& id, bool paused) {
    const auto now = static_cast<std::int64_t>(util::now_ms());
    const bool recorded = state.with_state([&](PersistedState& p) {
        auto it = p.subs.find(id);
        if (it == p.subs.end() || !it->is_object()) return false;
        // A pause stamps the time; a resume sets null and also drops any "paused" key from the
        // record.
        util::set_key(*it, "pausedByOwner", paused ? Json(now) : Json());
        if (!paused) it->erase("paused");
        return true;
    });
    // Logged whether or not a local record was there.
    util::log_line(space, fmt::format("{} trigger {}", paused ? "paused" : "resumed", id));
    return recorded;
}

}  // namespace

// Every refusal below comes before the service is asked, so a refused request makes no trigger
// anywhere.
Task<OpReply> trigger_create(std::shared_ptr<ResidentState> state, Json request) {
    const std::string team = util::json_str(request, "team");
    const auto space = resolve_space(*state, team);
    if (!space) co_return not_signed_in(team);

    const pid_t peer = peer_of(request);
    // A value here means Claude Code started the caller, or the walk failed.
    const std::optional<std::string> claude_caller = co_await caller_claude(peer);

    const Json* given_run = util::field(request, "run");
    // A missing or non-object "run" reads as an empty one, so its fields count as not given.
    const Json run_arg = util::is_object(given_run) ? *given_run : Json::object();
    const std::optional<std::string> asked_mode = util::as_str(util::field(run_arg, "mode"));

    const bool says_person = util::as_str(util::field(request, "by")) == "person";
    // Claiming to be the person from under Claude Code is refused only when bypass is asked.
    // Without bypass the request simply goes on as an agent's.
    if (says_person && claude_caller && asks_bypass(asked_mode)) {
        co_return coded_refusal(
            "not_the_person",
            "This request comes from a process Claude Code started, so it is an agent's: only the person chooses "
            "bypassPermissions — in the Quillmere app, or with `quillmere trigger create … --mode "
            "bypassPermissions` typed on a terminal.");
    }

    Chosen chosen;
    chosen.person = says_person && !claude_caller;
    const Json session_block = util::field_or_null(request, "session");
    // The agent's session id is read from request.session.session.
    const std::optional<std::string> session_id = non_empty_text(util::field(session_block, "session"));

    if (chosen.person) {
        const std::string wanted = asked_mode ? util::trim(*asked_mode) : std::string();
        // A blank mode is the default mode; otherwise the trimmed text is parsed, so " plan "
        // becomes plan.
        const auto parsed = wanted.empty() ? std::optional<PermissionMode>(PermissionMode::Value::Default)
                                           : PermissionMode::parse(wanted);
        if (!parsed) {
            co_return coded_refusal(
                "bad_mode", fmt::format("`{}` isn't a permission mode (plan, default, dontAsk, acceptEdits, auto, "
                                        "bypassPermissions).",
                                        asked_mode.value_or("")));
        }
        chosen.mode = std::string(parsed->name());
    } else {
        // An agent without a session id asks session_mode with an empty id.
        const std::string session_text = session_id.value_or("");
        const auto config_dir = util::as_str(util::field(session_block, "configDir"));
        const auto claim = util::as_str(util::field(session_block, "claim"));
        const SessionMode own = co_await session_mode_on_pool(state, session_text, config_dir, claim);
        const auto requested = asked_mode ? std::optional<std::string_view>(*asked_mode) : std::nullopt;
        // check_mode fits the requested mode to the agent's own session mode. Its error text is
        // the refusal, and the session mode and its source go with it.
        auto capped = trigger::check_mode(requested, own.mode);
        if (!capped) {
            Json reply = coded_refusal("bad_mode", capped.error());
            reply["sessionMode"] = own.mode;
            reply["sessionModeSource"] = own.source;
            co_return reply;
        }
        chosen.mode = std::move(*capped);
        chosen.session_mode = own;
    }

    // Compared by name, so it holds for a person's bypass and for any mode check_mode let through
    // as bypass.
    const bool bypass = chosen.mode == PermissionMode(PermissionMode::Value::BypassPermissions).name();
    // Needs "confirmed" to be true, whoever asked.
    if (bypass && !util::json_true(request, "confirmed")) {
        co_return coded_refusal("confirm",
                                "A trigger in bypassPermissions mode runs every tool without asking, with nobody "
                                "watching: confirm it first.");
    }

    const std::optional<std::string> folder = non_empty_text(util::field(run_arg, "folder"));
    // Looked at even when no folder was given; the empty path then fails the absolute-path test.
    const RunOnDisk disk = co_await look_at_disk(folder.value_or(""), util::as_str(util::field(run_arg, "path")),
                                                 util::as_str(util::field(run_arg, "claude")));
    if (!folder || !disk.folder_ok) {
        co_return coded_refusal("bad_folder", fmt::format("The folder {} isn't on this computer.",
                                                          folder.value_or("(none given)")));
    }

    // The model is trimmed, and a blank one counts as none.
    const std::optional<std::string> model = trimmed_text(util::field(run_arg, "model"));
    if (check_name(model) == NameCheck::Invalid) {
        co_return coded_refusal("bad_model", "A model is its alias or id (haiku, sonnet, opus, claude-…).");
    }

    trigger::TriggerRun run;
    run.folder = *folder;
    run.config_dir = non_empty_text(util::field(run_arg, "configDir"));
    // With no configDir given, the run takes this resident process's CLAUDE_CONFIG_DIR.
    if (!run.config_dir) run.config_dir = util::env_var("CLAUDE_CONFIG_DIR");
    run.claude = disk.claude;
    run.path = disk.path;
    run.model = model;
    run.mode = chosen.mode;

    const Json* given_body = util::field(request, "body");
    // An absent or null body is allowed and becomes {}; any other non-object is refused.
    if (given_body != nullptr && !given_body->is_null() && !given_body->is_object()) {
        co_return refusal("The trigger's description must be a JSON object.");
    }
    Json body = util::is_object(given_body) ? *given_body : Json::object();
    // "via" and "agent" are set here over whatever the caller sent in the body.
    util::set_key(body, "via", chosen.person ? "person" : "agent");
    util::set_key(body, "agent", Json::object({{"kind", "claude-code"}}));

    std::string method = "POST", path = "/triggers";
    std::optional<Json> sent = std::move(body);
    auto answer = co_await service_request(state, *space, method, path, std::move(sent));
    if (!answer) co_return refusal(answer.error());
    // Only 201 counts as made. Any other status passes on the service's "error" and "message",
    // with a fallback that names the status.
    if (answer->status != 201) {
        Json reply = Json::object();
        reply["ok"] = false;
        reply["status"] = answer->status;
        reply["error"] = util::field_or_null(answer->body, "error");
        reply["message"] = util::as_str(util::field(answer->body, "message"))
                               .value_or(fmt::format("The service refused it ({}).", answer->status));
        co_return reply;
    }

    Json made = util::field_or_null(answer->body, "trigger");
    const std::optional<std::string> id = non_empty_text(util::field(made, "id"));
    // Without an id the record could never be cancelled, and the empty id
    // would go into every hold of the space.
    if (!made.is_object() || !id) co_return refusal("The service answered without an id for the trigger.");

    const std::string by = made_by(chosen.person, request, session_id);
    Json record = local_record(*space, made, chosen.person, *folder, run, session_id, by, chosen.session_mode);
    // Stored in memory, replacing any record already under this id.
    state->with_state([&](PersistedState& p) { p.subs[*id] = std::move(record); });

    const std::string model_part = model ? fmt::format(", model {}", *model) : std::string();
    util::log_line(*space, fmt::format("trigger {} (“{}”) made by {}: fires run in {} in {} mode{}", *id,
                                       util::json_str(made, "name"), by, *folder, chosen.mode, model_part));
    if (bypass) {
        util::log_line(*space, fmt::format("trigger {} runs in bypassPermissions: chosen and confirmed by the person ({})",
                                           *id, by));
    }
    // The ticket from held_set_changed goes into the reply through service_work_reply.
    const SaveTicket change = held_set_changed(*state, *space);

    // The reply carries this computer's record of the trigger beside the service's.
    made["local"] = trigger_record(*state, *id);
    Json reply = Json::object();
    reply["ok"] = true;
    reply["space"] = *space;
    reply["status"] = 201;
    reply["trigger"] = std::move(made);
    reply["mode"] = chosen.mode;
    reply["allowed"] = std::string(PermissionMode::describe(chosen.mode));
    // Whether a `claude` executable was found when the trigger was made.
    reply["claudeFound"] = run.claude.has_value();
    reply["via"] = chosen.person ? "person" : "agent";
    co_return service_work_reply(std::move(reply), change);
}

// op "trigger_cancel" cancels; any other op sets the trigger's pause to the request's "paused".
Task<OpReply> trigger_cancel(std::shared_ptr<ResidentState> state, std::string op, Json request) {
    const std::string space = record_space(*state, request);
    if (space.empty()) co_return not_signed_in(util::json_str(request, "team"));

    const std::string id = util::json_str(request, "trigger");
    // A malformed id is refused as not found before any process walk or service call.
    if (!is_trigger_id(id)) co_return coded_refusal("not_found", fmt::format("{} isn't a trigger's id (g…).", id));

    const pid_t peer = peer_of(request);
    const std::optional<std::string> claude_caller = co_await caller_claude(peer);
    // Only a Claude Code caller, or one whose walk failed, is held to its own session's triggers.
    if (claude_caller) {
        if (auto refused = not_this_session(*state, id, request)) co_return std::move(*refused);
    }

    const bool cancel = op == "trigger_cancel";
    const bool pause = util::json_true(request, "paused");
    unsigned status = 0;
    if (signed_in(*state, space)) {
        std::string method = cancel ? "DELETE" : "PATCH";
        std::string path = "/triggers/" + id;
        std::optional<Json> body;
        // A cancel sends DELETE with no body; a pause or resume sends PATCH {"paused":
        // true|false}.
        if (!cancel) body = Json::object({{"paused", pause}});
        auto answer = co_await service_request(state, space, method, path, std::move(body));
        if (!answer) co_return refusal(answer.error());
        status = answer->status;
        // A pause or resume needs 200 from the service.
        if (!cancel && status != 200) {
            Json reply = Json::object();
            reply["ok"] = false;
            reply["status"] = status;
            reply["message"] = util::as_str(util::field(answer->body, "message"))
                                   .value_or(fmt::format("No trigger {} of yours here ({}).", id, status));
            co_return reply;
        }
        // A 404 still ends the trigger here when a local record exists; without one the trigger is
        // unknown on both sides.
        if (cancel && status == 404 && !has_record(*state, id)) {
            Json reply = Json::object();
            reply["ok"] = false;
            reply["status"] = 404;
            reply["message"] = fmt::format("No trigger {} of yours in this team.", id);
            co_return reply;
        }
        // A cancel goes on only on 200, or on 404 with a local record.
        if (cancel && status != 200 && status != 404) {
            Json reply = Json::object();
            reply["ok"] = false;
            reply["status"] = status;
            reply["message"] = fmt::format("The service refused to cancel it ({}).", status);
            co_return reply;
        }
    } else if (!cancel) {
        co_return refusal("This team's connection has ended on this computer.");
    }

    // A trigger made elsewhere has no record here: nothing of this computer's changes.
    std::optional<SaveTicket> change;
    if (cancel) {
        // Ending a record takes the held-set change ticket; with no record only changed is
        // signalled.
        if (end_locally(*state, space, id)) change = held_set_changed(*state, space);
        else changed(*state);
    } else {
        // A noted pause is saved, and its save ticket goes with the reply; changed is signalled
        // either way.
        if (note_pause(*state, space, id, pause)) change = save_state(*state);
        changed(*state);
    }
    // The status is the service's, or 0 when nothing was sent.
    co_return OpReply(ok_space_status(space, status), change);
}

}  // namespace resident
