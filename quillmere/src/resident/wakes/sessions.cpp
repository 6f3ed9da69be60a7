/*
 * Maintains the "resume" block of subscription records: the agent, where it runs, and the
 * permission mode a closed session would be resumed in. It also explains what would happen to an
 * open or closed session when a wake comes. session_agent stores a fresh agent block and then
 * calls update_session. update_session reads the record in one state read, reads the transcript
 * from disk outside any lock, and resolves the mode from the transcript, then the hooks, then the
 * agent's claim. It writes the result back in a second state update that checks the record again.
 * explain_open and explain_closed build JSON answers from the eligibility checks and the stored
 * mode.
 */
#include "resident/wakes/sessions.h"

#include <fmt/format.h>

#include "resident/state/state.h"
#include "resident/wakes/eligibility.h"
#include "resume/permission_mode.h"
#include "resume/transcripts.h"
#include "util/env.h"
#include "util/log.h"
#include "util/records.h"
#include "util/text.h"

using util::Json;
using util::copy_or_null;

namespace resident {

namespace {

std::int64_t now_ms() { return static_cast<std::int64_t>(util::now_ms()); }

std::optional<std::string> text_at(const Json& object, std::string_view key) {
    return util::as_str(util::field(object, key));
}


// Parses with PermissionMode and returns its canonical name. Absent or unparsable text gives
// nullopt, so resolve_mode falls through to the next source.
std::optional<std::string> canonical(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto mode = resume::PermissionMode::parse(*text);
    if (!mode) return std::nullopt;
    return std::string(mode->name());
}

// The transcript of the session and the mode it last ran in; both read from
// files, so never under a lock.
struct TranscriptFacts {
    std::optional<std::filesystem::path> path;
    std::optional<std::string> mode;
};

// With no transcript found, both fields stay empty. The mode is set only when the transcript
// yields one.
TranscriptFacts read_transcript(const std::filesystem::path& config_folder, std::string_view session) {
    TranscriptFacts facts;
    facts.path = resume::find_transcript(config_folder, session);
    if (!facts.path) return facts;
    if (auto mode = resume::session_permission_mode(*facts.path)) facts.mode = std::string(mode->name());
    return facts;
}

// The agent block as the "resume" object begins it.
Json agent_block(const Json& local) {
    Json resume = Json::object();
    resume["agent"] = util::json_str(local, "agent");
    for (const char* key : {"configDir", "claude", "path", "claim"}) resume[key] = copy_or_null(util::field(local, key));
    resume["at"] = now_ms();
    return resume;
}

}  // namespace

// Needs a "resume" object on the record. Session and folder come from the record itself;
// everything else comes from the resume block and is empty when missing.
std::optional<ResumeView> read_resume(const Json& record) {
    const Json* resume = util::field(record, "resume");
    if (!util::is_object(resume)) return std::nullopt;
    ResumeView view;
    view.agent = util::json_str(*resume, "agent");
    view.session = util::json_str(record, "session");
    view.folder = util::json_str(record, "folder");
    view.config_dir = text_at(*resume, "configDir");
    view.claude = text_at(*resume, "claude");
    view.path = text_at(*resume, "path");
    view.mode = text_at(*resume, "mode");
    view.mode_source = text_at(*resume, "modeSource");
    view.transcript = text_at(*resume, "transcript");
    return view;
}

// Priority is transcript, then hook, then the agent's claim, and each must parse. Example: no
// transcript mode, no hook mode and a claim of bypassPermissions gives {"default", "unknown"}.
SessionMode resolve_mode(const std::optional<std::string>& transcript_mode, const std::optional<std::string>& hook_mode,
                         const std::optional<std::string>& claim) {
    if (auto mode = canonical(transcript_mode)) return {*mode, "transcript"};
    if (auto mode = canonical(hook_mode)) return {*mode, "hook"};
    if (auto mode = canonical(claim)) {
        // An agent's own word for bypassPermissions is not taken.
        if (*mode == "bypassPermissions") return {"default", "unknown"};
        return {*mode, "agent"};
    }
    return {"default", "unknown"};
}

SessionMode default_unknown(const std::optional<SessionMode>& mode) {
    return mode.value_or(SessionMode{"default", "unknown"});
}

// Wording for notes. Any unrecognised source, "unknown" included, gets the default text.
std::string_view mode_source_text(std::string_view source) {
    if (source == "transcript") return "the mode the session last ran in";
    if (source == "hook") return "the mode its hooks reported";
    if (source == "agent") return "the mode the agent said";
    return "not known, so the default";
}

// Stores the block only when `local` is an object, the subscription exists and has a session, and
// `local` names that same session.
void session_agent(ResidentState& state, std::string_view sub_id, const Json& local) {
    if (!local.is_object()) return;
    const bool stored = state.with_state([&](PersistedState& p) {
        auto it = p.subs.find(sub_id);
        if (it == p.subs.end() || !it->is_object()) return false;
        const std::string session = util::json_str(*it, "session");
        if (session.empty() || text_at(local, "session") != session) return false;

        Json resume = agent_block(local);
        if (const Json* old = util::field(*it, "resume")) {
            // Keys written by update_session and by hook reports are carried over, so a new agent
            // block does not erase the known mode, the transcript or the once-only bypass stamp.
            for (const char* key : {"hookMode", "hookAt", "bypassSaid", "transcript", "mode", "modeSource"}) {
                if (util::json_set(*old, key)) resume[key] = (*old)[key];
            }
        }
        util::set_key(*it, "resume", std::move(resume));
        return true;
    });
    // Mode resolution and saving run only when the block was stored.
    if (!stored) return;
    update_session(state, sub_id);
    save_state(state);
}

std::optional<SessionMode> update_session(ResidentState& state, std::string_view sub_id) {
    struct Known {
        ResumeView view;
        std::optional<std::string> hook_mode;
        std::optional<std::string> claim;
    };
    auto known = state.read_state([&](const PersistedState& p) -> std::optional<Known> {
        const Json* record = util::field(p.subs, sub_id);
        if (!record) return std::nullopt;
        auto view = read_resume(*record);
        if (!view) return std::nullopt;
        const Json& resume = (*record)["resume"];
        return Known{std::move(*view), text_at(resume, "hookMode"), text_at(resume, "claim")};
    });
    if (!known) return std::nullopt;

    // The transcript is read between the two state calls, keeping file reads outside the lock.
    const auto transcript = read_transcript(known->view.config_folder(), known->view.session);
    const SessionMode mode = resolve_mode(transcript.mode, known->hook_mode, known->claim);

    struct Written {
        bool say_bypass = false;
        std::string space;
    };
    auto written = state.with_state([&](PersistedState& p) -> std::optional<Written> {
        auto it = p.subs.find(sub_id);
        // The record or its resume block may have gone between the read and this write, so both
        // are checked again.
        if (it == p.subs.end() || !util::is_object(util::field(*it, "resume"))) return std::nullopt;
        Json& resume = (*it)["resume"];
        util::set_key(resume, "mode", mode.mode);
        util::set_key(resume, "modeSource", mode.source);
        if (transcript.path) util::set_key(resume, "transcript", util::lossy_utf8(transcript.path->string()));
        Written w;
        w.space = util::json_str(*it, "space");
        // bypassSaid is stamped the first time bypass is resolved, so the log notice below is
        // written once per record.
        if (mode.mode == "bypassPermissions" && !util::json_set(resume, "bypassSaid")) {
            util::set_key(resume, "bypassSaid", now_ms());
            w.say_bypass = true;
        }
        return w;
    });
    if (!written) return std::nullopt;
    // Logging happens after the state update has returned.
    if (written->say_bypass) {
        util::log_line(written->space,
                       fmt::format("{}: its session {} ({}) ran in bypassPermissions mode, so if it is closed when a "
                                   "wake comes Quillmere resumes it in bypassPermissions — every tool runs without "
                                   "asking, as in the session itself",
                                   sub_id, known->view.session, known->view.folder));
    }
    return mode;
}

SessionMode session_mode(ResidentState& state, std::string_view session_id,
                         const std::optional<std::string>& config_dir, const std::optional<std::string>& claim) {
    // An empty session id gives the default without reading any transcript.
    if (session_id.empty()) return {"default", "unknown"};
    ResumeView where;
    where.config_dir = config_dir;
    const auto transcript = read_transcript(where.config_folder(), session_id);
    const auto hook_mode = state.read_state([&](const PersistedState& p) -> std::optional<std::string> {
        // The first subscription on this session with a hookMode string supplies the hook mode.
        for (const auto& [id, record] : p.subs.items()) {
            if (!record.is_object() || util::json_str(record, "session") != session_id) continue;
            if (auto mode = util::as_str(util::pointer(record, "/resume/hookMode"))) return mode;
        }
        return std::nullopt;
    });
    return resolve_mode(transcript.mode, hook_mode, claim);
}

Json explain_open(const Json& record, bool courier_on) {
    // An ended record gets null rather than an answer.
    if (is_ended(record)) return nullptr;
    Json out = Json::object();
    if (!courier_on) {
        out["would"] = false;
        out["why"] = "off";
        out["line"] = "If its session is open: no courier — delivering into open sessions is off on this computer.";
        return out;
    }
    if (auto eligible = courier_eligible(record); !eligible) {
        out["would"] = false;
        out["why"] = eligible.error();
        out["line"] = fmt::format("If its session is open: no courier — {}.", eligible.error());
        return out;
    }
    // A courier uses only bypassPermissions or default; any other stored mode is shown as default.
    const bool bypass = canonical(util::as_str(util::pointer(record, "/resume/mode"))) == "bypassPermissions";
    const std::string mode = bypass ? "bypassPermissions" : "default";
    out["would"] = true;
    out["mode"] = mode;
    out["line"] =
        fmt::format("If its session is open when a wake comes: sent in by a courier ({} mode; one small model call).", mode);
    return out;
}

Json explain_closed(const Json& record) {
    if (is_ended(record)) return nullptr;
    Json out = Json::object();
    if (auto eligible = resume_eligible(record); !eligible) {
        out["would"] = false;
        out["why"] = eligible.error();
        out["line"] = fmt::format("Not resumed when closed: {}.", eligible.error());
        return out;
    }
    // Reports the mode and source as update_session stored them, or default and unknown when
    // absent.
    const std::string mode = util::as_str(util::pointer(record, "/resume/mode")).value_or("default");
    const std::string source = util::as_str(util::pointer(record, "/resume/modeSource")).value_or("unknown");
    out["would"] = true;
    out["mode"] = mode;
    out["source"] = source;
    out["line"] = fmt::format("If its session is closed when a wake comes: resumed in {} mode ({}).", mode,
                              mode_source_text(source));
    return out;
}

}  // namespace resident
