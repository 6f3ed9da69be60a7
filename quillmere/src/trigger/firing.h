#pragma once
// The pieces of a trigger's firing that do not touch the resident: the new
// session's id, its prompt and command line, the wake-log mark made while it
// runs, and the session id Claude Code reports.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "resume/child.h"
#include "trigger/run.h"
#include "util/json.h"

namespace trigger {

// What the wake-log entry of a firing item says while the session runs.
struct FiringMark {
    std::string trigger_id;
    std::string name;
    std::string session;
    std::string folder;
    std::string mode;
    std::optional<std::string> model;
    std::int64_t at = 0;  // the firing time, ms
};

// A random version-4 UUID in its 36-character lower-case form.
std::string uuid_text();

// The new session's prompt: the trigger's own task, the header that says
// nobody is at the keyboard, and the event's hand-over text, each trimmed,
// joined by blank lines.
std::string prompt(std::string_view task, std::string_view name, std::string_view trigger_id,
                   std::string_view handover);

// `claude -p --session-id …` in the run's folder, mode and model, with the
// environment of a `claude` started from `program` for the run.
resume::Command fire_command(const TriggerRun& run, const std::filesystem::path& program,
                             std::string_view session_id, std::string_view prompt_text);

// Marks the newest wake-log entry of the item "firing", by the trigger's
// taker, with the firing; nothing when the item has no entry.
void mark_firing(std::vector<util::Json>& wakelog, std::string_view item_id, const FiringMark& firing,
                 std::int64_t now);

// The "session_id" text of the first init line of a stream-JSON output.
std::optional<std::string> init_session_id(std::string_view output);

// The taker of a trigger's items: "trigger claude-code".
inline constexpr std::string_view kTaker = "trigger claude-code";

}  // namespace trigger
