/*
 * Turns a trigger's run settings into the "run" object of its local record and reads them back,
 * and checks a requested model name. write_run writes every key, with unset options as null.
 * read_run accepts missing or mistyped keys and falls back to defaults. It also passes the mode
 * through PermissionMode, so only a known mode's name is ever returned.
 */
#include "resident/state/trigger_run.h"

#include <algorithm>

#include "resume/permission_mode.h"
#include "util/records.h"

using util::Json;

namespace resident {

namespace {

// ASCII only: the bytes of a multi-byte UTF-8 character fall in none of these ranges, so any
// non-ASCII name is refused.
bool allowed_in_name(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '[' || c == ']';
}

}  // namespace

Json write_run(const trigger::TriggerRun& run) {
    Json out = Json::object();
    out["agent"] = run.agent;
    out["folder"] = run.folder;
    out["configDir"] = util::text_or_null(run.config_dir);
    out["claude"] = util::text_or_null(run.claude);
    out["path"] = util::text_or_null(run.path);
    out["model"] = util::text_or_null(run.model);
    out["mode"] = run.mode;
    return out;
}

std::optional<trigger::TriggerRun> read_run(const Json& record) {
    const Json* stored = util::field(record, "run");
    if (!util::is_object(stored)) return std::nullopt;
    trigger::TriggerRun run;
    run.agent = util::as_str(util::field(*stored, "agent")).value_or("claude-code");
    run.folder = util::json_str(*stored, "folder");
    run.config_dir = util::as_str(util::field(*stored, "configDir"));
    run.claude = util::as_str(util::field(*stored, "claude"));
    run.path = util::as_str(util::field(*stored, "path"));
    run.model = util::as_str(util::field(*stored, "model"));
    // An empty or unrecognised text parses to none, and the run then gets the default mode's name,
    // not the stored text.
    const auto mode = resume::PermissionMode::parse(util::json_str(*stored, "mode"));
    run.mode = std::string(mode.value_or(resume::PermissionMode::Value::Default).name());
    return run;
}

NameCheck check_name(std::optional<std::string_view> name) {
    if (!name) return NameCheck::Absent;
    // Example: "sonnet-4.5[1m]" is valid; "-m" and any name of 81 or more bytes are invalid; an
    // empty name passes every test and is valid.
    if (name->size() > 80 || name->starts_with('-') || !std::ranges::all_of(*name, allowed_in_name)) {
        return NameCheck::Invalid;
    }
    return NameCheck::Valid;
}

}  // namespace resident
