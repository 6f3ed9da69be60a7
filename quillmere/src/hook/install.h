#pragma once
// `quillmere hooks install | uninstall`: adds or removes this program's Stop
// and UserPromptSubmit hooks in Claude Code's settings file, leaving every
// other key and hook of the file as it was.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace hook {

struct HookRow {
    std::string_view event;  // the key under "hooks"
    std::string_view word;   // the hook command's word
};

inline constexpr HookRow kHookTable[] = {
    {"Stop", "stop"},
    {"UserPromptSubmit", "prompt"},
};

// The rows whose word is `only`, or every row, in table order.
std::vector<HookRow> matching_entries(std::span<const HookRow> table, const std::optional<std::string>& only);

// True when the hook object runs this program's hook for the word: its
// command mentions "quillmere" and ends with "hook <word>" (trailing blanks
// aside), whichever path or quoting the program had.
bool command_of(const util::Json& hook, std::string_view word);

// Removes the groups that are objects with an empty "hooks" array.
void drop_empty_entries(util::Json& groups);

// "Quillmere's Stop and UserPromptSubmit hooks", "Quillmere's Stop hook", …
std::string hooks_phrase(std::span<const HookRow> rows);

struct HookChanges {
    bool changed = false;
    std::vector<std::string> lines;  // "  Stop: <command>" per row
};

// Edits the settings document in place: removes this program's hooks of the
// rows and, for install, appends one group per row running `program`. Fails,
// changing nothing, when the document does not have the shape it must edit.
util::Result<HookChanges> apply_hooks(util::Json& settings, std::span<const HookRow> rows, bool install,
                                      std::string_view program);

// An answer to the question that confirms: "y", "Y" or "yes", blanks around.
bool confirms(std::string_view answer);

// The default settings file: CLAUDE_CONFIG_DIR/settings.json, else
// ~/.claude/settings.json (./.claude without HOME).
std::filesystem::path default_settings_path();

// The whole command; prints its report and gives the exit code.
int hooks_command(bool install, const std::optional<std::filesystem::path>& settings, bool yes,
                  const std::optional<std::string>& only);

}  // namespace hook
