#pragma once
// What the resident knows of the Claude Code session behind a wait or
// subscription (its "resume" object): the agent that made it, where its
// `claude` and configuration folder are, and the permission mode a resume of
// the closed session would start in, with where that mode came from.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "resume/resume_view.h"
#include "util/json.h"

namespace resident {

class ResidentState;

// The typed view of a subscription's session.
using ResumeView = resume::ResumeView;

// A permission mode and where it came from: "transcript", "hook", "agent" or "unknown".
struct SessionMode {
    std::string mode;
    std::string source;
    bool operator==(const SessionMode&) const = default;
};

// None unless the record is an object whose "resume" is an object.
std::optional<ResumeView> read_resume(const util::Json& record);

// The mode from the first source that names a mode: the transcript, the
// hooks' report, then the agent's claim (a claimed bypassPermissions is not
// believed and gives the default); else the default, "unknown".
SessionMode resolve_mode(const std::optional<std::string>& transcript_mode, const std::optional<std::string>& hook_mode,
                         const std::optional<std::string>& claim);

// Stores the request's agent block ("local") in the subscription's "resume"
// when it is for the subscription's own session, keeping what was learnt of
// the session; then recomputes the mode and saves.
void session_agent(ResidentState& state, std::string_view sub_id, const util::Json& local);

// Recomputes the subscription's resume mode, its source and its transcript
// and writes them back; none when the record or its "resume" is missing.
// Neither saves nor announces.
std::optional<SessionMode> update_session(ResidentState& state, std::string_view sub_id);

// The mode a session would be resumed in, for a session id without a record
// of its own (the hooks' report is taken from any record of the session).
SessionMode session_mode(ResidentState& state, std::string_view session_id,
                         const std::optional<std::string>& config_dir, const std::optional<std::string>& claim);

// The mode itself, or the default from "unknown" when there is none.
SessionMode default_unknown(const std::optional<SessionMode>& mode);

// What a wake would do while the subscription's session is open (a courier
// or not, and why) and when it is closed (resumed in which mode, or why
// not); null for an ended record. They read only the record (and whether
// the session's folder exists).
util::Json explain_open(const util::Json& record, bool courier_on);
util::Json explain_closed(const util::Json& record);

// The words the views show for a mode source.
std::string_view mode_source_text(std::string_view source);

}  // namespace resident
