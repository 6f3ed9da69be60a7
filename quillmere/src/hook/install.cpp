/*
 * Edits a JSON settings file to add or remove this program's hook entries while leaving the rest
 * of the document as parsed. hooks_command drives the path: choose the file, ask on the terminal
 * when it is the default and --yes is absent, follow symbolic links, read and parse, let
 * apply_hooks edit the document in memory, then write it atomically with the old permission bits.
 * apply_hooks checks the whole shape before changing anything, and removes its own earlier entries
 * before appending, so installing again with the same program command over its own earlier install
 * reproduces the same lists and reports no change. Failures before the write print a reason and
 * leave the file untouched.
 */
#include "hook/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "util/env.h"
#include "util/files.h"
#include "util/platform.h"
#include "util/print.h"
#include "util/text.h"

namespace hook {

namespace {

namespace fs = std::filesystem;

std::string path_text(const fs::path& path) { return util::lossy_utf8(path.native()); }

util::Json new_group(std::string_view command) {
    util::Json hook = util::Json::object();
    hook["type"] = "command";
    hook["command"] = command;
    hook["timeout"] = 10;
    util::Json group = util::Json::object();
    // A new group holds only this one hook, so removing the hook later empties the group and
    // drop_empty_entries then drops the group as well.
    group["hooks"] = util::Json::array({std::move(hook)});
    return group;
}

// Removes the word's own hooks from every group that has a "hooks" list.
void remove_own_hooks(util::Json& groups, std::string_view word) {
    for (auto& group : groups) {
        // Entries that are not objects or have no "hooks" array are left as they are.
        if (!group.is_object()) continue;
        auto hooks = group.find("hooks");
        if (hooks == group.end() || !hooks->is_array()) continue;
        auto& list = hooks->get_ref<util::Json::array_t&>();
        // Only hooks that command_of matches for this word go; other hooks in the same group stay.
        std::erase_if(list, [&](const util::Json& hook) { return command_of(hook, word); });
    }
}

// A settings file that is a symbolic link is edited at its target, so that
// the link stays a link. A chain that never ends (a loop) is the system's
// error text.
util::Result<fs::path> resolve_links(fs::path path) {
    // At most 40 links are followed before reporting ELOOP, which is how a cycle ends.
    for (int hop = 0; hop < 40; ++hop) {
        std::error_code ec;
        // A path that does not exist or cannot be examined is not a link, so it comes back as it
        // is.
        if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
        fs::path target = fs::read_symlink(path, ec);
        if (ec) return path;
        // A relative target is taken from the link's own folder: a/settings.json pointing to
        // ../b.json gives a/../b.json.
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return util::fail(util::os_error(ELOOP));
}

// The permission bits the written file keeps: the existing file's, else what
// a new file gets under the umask.
unsigned file_mode(const fs::path& path) {
    struct stat st{};
    // Only the permission bits are kept from the existing file; the file-type bits are masked off.
    if (stat(path.c_str(), &st) == 0) return st.st_mode & 07777;
    // With a umask of 022 a new file gets 0644.
    return 0666 & ~util::file_creation_mask();
}

int decline() {
    util::print_err("Nothing changed.\n");
    return 1;
}

// Asks on the terminal before the default file is touched; gives the exit
// code when the answer is no.
std::optional<int> confirm_default_file(bool install, const std::string& phrase, const std::string& path) {
    const char* verb = install ? "add" : "remove";
    const char* preposition = install ? "to" : "from";
    // Without a terminal there is nobody to ask, so the command stops with exit code 2 and says
    // how to name or confirm the file.
    if (!isatty(STDIN_FILENO)) {
        util::print_err(fmt::format("This would {} {} {} {}.\nName the file with --settings <file>, or confirm "
                                    "this one with --yes.\n",
                                    verb, phrase, preposition, path));
        return 2;
    }
    if (install) {
        util::print_err(
            "Quillmere can add two hooks to Claude Code:\n"
            "  Stop              \u2014 while a session works, a wake for it continues its turn\n"
            "  UserPromptSubmit  \u2014 a session idle at its prompt gets its queued wakes when you next type\n");
    }
    util::print_err(fmt::format("{} {} {} {}? [y/N] ", install ? "Add" : "Remove", phrase, preposition, path));
    // The question ends without a line feed, so stderr is flushed to show it before reading.
    std::fflush(stderr);
    const auto answer = util::read_stdin_line();
    // End of input, or any answer other than y, Y or yes, declines with exit code 1.
    if (!answer || !confirms(*answer)) return decline();
    return std::nullopt;
}

}  // namespace

std::vector<HookRow> matching_entries(std::span<const HookRow> table, const std::optional<std::string>& only) {
    std::vector<HookRow> rows;
    for (const auto& row : table)
        if (!only || row.word == *only) rows.push_back(row);
    return rows;
}

bool command_of(const util::Json& hook, std::string_view word) {
    const std::string command = util::json_str(hook, "command");
    // Both tests must hold: a command of another tool ending in "hook stop" is left alone, while
    // "/opt/bin/quillmere hook stop " matches "stop" once trimmed.
    if (command.find("quillmere") == std::string::npos) return false;
    return util::trim(command).ends_with(fmt::format("hook {}", word));
}

void drop_empty_entries(util::Json& groups) {
    if (!groups.is_array()) return;
    std::erase_if(groups.get_ref<util::Json::array_t&>(), [](const util::Json& group) {
        const util::Json* hooks = util::field(group, "hooks");
        // Groups with no "hooks" key, or whose "hooks" is not an array, are kept.
        return hooks && hooks->is_array() && hooks->empty();
    });
}

std::string hooks_phrase(std::span<const HookRow> rows) {
    std::string names;
    for (const auto& row : rows) {
        if (!names.empty()) names += " and ";
        names += row.event;
    }
    // The plural "s" is added only for exactly two rows, so one row reads "Quillmere's Stop hook".
    return fmt::format("Quillmere's {} hook{}", names, rows.size() == 2 ? "s" : "");
}

util::Result<HookChanges> apply_hooks(util::Json& settings, std::span<const HookRow> rows, bool install,
                                      std::string_view program) {
    // Check the shape first, so that a refusal leaves the document untouched.
    if (!settings.is_object()) return util::fail("its top level isn't an object");
    const util::Json* hooks_found = util::field(settings, "hooks");
    if (hooks_found && !hooks_found->is_object()) return util::fail("\"hooks\" isn't an object");
    // Every row's event is checked before the first edit, so a bad second event cannot leave the
    // first one edited.
    for (const auto& row : rows) {
        const util::Json* groups = hooks_found ? util::field(*hooks_found, row.event) : nullptr;
        if (groups && !groups->is_array()) return util::fail(fmt::format("\"hooks\".\"{}\" isn't a list", row.event));
    }

    HookChanges changes;
    for (const auto& row : rows) {
        const std::string command = fmt::format("{} hook {}", program, row.word);
        // "hooks" and the event list are created on demand and erased again below when they end up
        // empty, so uninstalling from a file without hooks adds no keys.
        if (!settings.contains("hooks")) settings["hooks"] = util::Json::object();
        util::Json& hooks = settings["hooks"];
        const std::string event(row.event);
        if (!hooks.contains(event)) hooks[event] = util::Json::array();
        util::Json& groups = hooks[event];
        // This copy decides whether anything changed: removing a group and appending an identical
        // one compares equal.
        const util::Json before = groups;

        remove_own_hooks(groups, row.word);
        drop_empty_entries(groups);
        if (install) groups.push_back(new_group(command));
        if (groups != before) changes.changed = true;

        if (groups.empty()) hooks.erase(event);
        if (hooks.empty()) settings.erase("hooks");
        // A line is recorded for every row, changed or not, showing the command written or
        // removed.
        changes.lines.push_back(fmt::format("  {}: {}", row.event, command));
    }
    return changes;
}

bool confirms(std::string_view answer) {
    const std::string trimmed = util::trim(answer);
    return trimmed == "y" || trimmed == "Y" || trimmed == "yes";
}

fs::path default_settings_path() {
    if (auto dir = util::env_var("CLAUDE_CONFIG_DIR")) return fs::path(*dir) / "settings.json";
    const fs::path home = util::env_var("HOME").value_or(".");
    return home / ".claude" / "settings.json";
}

int hooks_command(bool install, const std::optional<fs::path>& settings, bool yes,
                  const std::optional<std::string>& only) {
    // An explicit --settings file skips the question; only the default file is asked about.
    const fs::path path = settings.value_or(default_settings_path());
    const std::string shown = path_text(path);
    const auto rows = matching_entries(kHookTable, only);
    const std::string phrase = hooks_phrase(rows);

    if (!settings && !yes) {
        if (auto code = confirm_default_file(install, phrase, shown)) return *code;
    }

    const util::Result<fs::path> resolved = resolve_links(path);
    if (!resolved) {
        util::print_err(fmt::format("Could not read {} ({}); nothing changed.\n", shown, resolved.error()));
        return 1;
    }
    const fs::path& target = *resolved;
    // A path that names nothing (a missing file, or one below a regular file)
    // starts from an empty document; the write then tells whether it can be made.
    std::error_code missing;
    // Starting as an empty optional means a target that does not exist yields an empty document
    // rather than an error.
    util::Result<std::optional<std::string>> read = std::optional<std::string>();
    // If exists itself fails, its error is ignored and the file is treated as absent.
    if (fs::exists(target, missing)) read = util::read_file(target);
    if (!read) {
        util::print_err(fmt::format("Could not read {} ({}); nothing changed.\n", shown, read.error()));
        return 1;
    }
    util::Json document = util::Json::object();
    // A file of only blanks is treated like an empty one and starts from an empty object.
    if (*read && !util::trim(**read).empty()) {
        auto parsed = util::parse_json_explained(**read);
        if (!parsed) {
            util::print_err(fmt::format("{} isn't valid JSON ({}); nothing changed.\n", shown, parsed.error()));
            return 1;
        }
        document = std::move(*parsed);
    }

    auto changes = apply_hooks(document, rows, install, util::program_command());
    if (!changes) {
        util::print_err(fmt::format("{} can't take hooks: {}; nothing changed.\n", shown, changes.error()));
        return 1;
    }
    // Nothing is written when the document is unchanged, so the file keeps its own formatting.
    if (!changes->changed) {
        util::print_out(fmt::format("{} already {} {}.\n", shown, install ? "has" : "doesn't have", phrase));
        return 0;
    }

    std::error_code ignored;
    // Missing parent folders are made first; a failure here is ignored and shows up as the write
    // failing.
    if (target.has_parent_path()) fs::create_directories(target.parent_path(), ignored);
    // file_mode is evaluated before write_atomic replaces the file, so the new file keeps the old
    // permission bits.
    if (!util::write_atomic(target, util::dump_pretty(document) + "\n", file_mode(target))) {
        util::print_err(fmt::format("Could not write {}.\n", shown));
        return 1;
    }
    if (install) {
        std::string lines;
        // Lines are joined by line feeds with none after the last, because the format string adds
        // one.
        for (const auto& line : changes->lines) lines += (lines.empty() ? "" : "\n") + line;
        util::print_out(fmt::format("Added {} to {}:\n{}\nClaude Code reads them in sessions started from now on.\n",
                                    phrase, shown, lines));
    } else {
        util::print_out(fmt::format("Removed {} from {}.\n", phrase, shown));
    }
    return 0;
}

}  // namespace hook
