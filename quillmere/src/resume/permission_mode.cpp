/*
 * Maps permission modes to their canonical names and to the sentences shown to a person, all from
 * one table. parse trims the text and compares names exactly, accepting "manual" as an alias of
 * default. describe falls back to the default sentence, and name and sentence look the value up in
 * the same table.
 */
#include "resume/permission_mode.h"

#include <array>
#include <string>

#include "util/text.h"

namespace resume {

namespace {

struct ModeEntry {
    PermissionMode::Value value;
    std::string_view name;
    std::string_view sentence;
};

constexpr std::array<ModeEntry, 6> kModes{{
    {PermissionMode::Value::Default, "default",
     "default mode: it reads; anything that would ask for approval (edits, most commands) is denied, since nobody "
     "is there to approve it"},
    {PermissionMode::Value::AcceptEdits, "acceptEdits",
     "acceptEdits mode: it edits files in the folder; anything else that would ask (commands, the web) is denied, "
     "since nobody is there to approve it"},
    {PermissionMode::Value::BypassPermissions, "bypassPermissions",
     "bypassPermissions mode: every tool runs without asking — commands, edits, the network — with nobody "
     "watching"},
    {PermissionMode::Value::Plan, "plan", "plan mode: it reads and plans, and changes nothing"},
    {PermissionMode::Value::DontAsk, "dontAsk",
     "dontAsk mode: only tools allowed in your settings run; everything else is denied"},
    {PermissionMode::Value::Auto, "auto",
     "auto mode: Claude Code's classifier approves what it judges safe; the rest is denied"},
}};

// A linear search over the table; the fallback to the first (default) entry is only reached for a
// value missing from it.
const ModeEntry& entry_of(PermissionMode::Value value) {
    for (const auto& entry : kModes)
        if (entry.value == value) return entry;
    return kModes.front();
}

}  // namespace

std::optional<PermissionMode> PermissionMode::parse(std::string_view text) {
    const std::string name = util::trim(text);
    // No entry carries "manual", so the parsed mode's name() is "default", not "manual".
    if (name == "manual") return PermissionMode(Value::Default);
    for (const auto& entry : kModes)
        if (entry.name == name) return PermissionMode(entry.value);
    return std::nullopt;
}

std::string_view PermissionMode::describe(std::string_view text) {
    // For example, "plan " trims to plan and gives its sentence, while "Plan" matches nothing and
    // gives the default sentence.
    return parse(text).value_or(PermissionMode(Value::Default)).sentence();
}

std::string_view PermissionMode::name() const { return entry_of(value_).name; }

std::string_view PermissionMode::sentence() const { return entry_of(value_).sentence; }

}  // namespace resume
