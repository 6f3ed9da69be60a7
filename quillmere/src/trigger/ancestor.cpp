/*
 * Walks from a process up through its parents, looking for one whose executable path looks like a
 * `claude` install. process_info reads a process's parent id and executable path, using libproc on
 * macOS and /proc/{pid}/stat with /proc/{pid}/exe elsewhere. claude_ancestor repeats that lookup
 * and stops at the first match, at a process it cannot read, at parent 0 or 1, at a process that
 * is its own parent, or after 64 steps.
 */
#include "trigger/ancestor.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#ifdef __APPLE__
#include <libproc.h>
#include <sys/proc_info.h>
#endif

#include "util/files.h"
#include "util/text.h"

namespace trigger {

namespace {

// Bounds the walk, so a cycle in parent ids cannot loop forever.
constexpr int kMostProcesses = 64;

#ifndef __APPLE__

// Linux appends this to the link of a running file that was replaced, as
// Claude Code's self-update does.
constexpr std::string_view kDeleted = " (deleted)";

// The parent id from /proc/{pid}/stat: the second word after the last ")",
// since the name in parentheses may itself hold blanks and parentheses.
std::optional<pid_t> parent_from_stat(std::string_view stat) {
    // For example, with "123 (a) b) S 7 …" the last ")" is found, leaving " S 7 …". Word 0 is the
    // state "S" and word 1 is the parent id 7.
    const auto name_end = stat.rfind(')');
    if (name_end == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat.substr(name_end + 1);
    for (int word = 0; word < 2; ++word) {
        const auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(start);
        // The last word has no following blank, so npos is clamped to the remaining size.
        const auto end = std::min(rest.find(' '), rest.size());
        if (word == 1) {
            const auto parent = util::parse_i64(rest.substr(0, end));
            // A parent field that is not a number, or is negative, is treated as unreadable.
            if (!parent || *parent < 0) return std::nullopt;
            return static_cast<pid_t>(*parent);
        }
        rest.remove_prefix(end);
    }
    return std::nullopt;
}

std::string executable_of(pid_t pid) {
    std::error_code error;
    const auto link = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), error);
    if (error) return {};
    std::string path = util::lossy_utf8(link.native());
    // Dropping the suffix lets a replaced `claude` binary still match by its path.
    if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    return path;
}

#endif

}  // namespace

std::optional<ProcessInfo> process_info(pid_t pid) {
#ifdef __APPLE__
    struct proc_bsdinfo info {};
    // Any return value other than the full struct size, including a failure, counts as unreadable.
    if (proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != static_cast<int>(sizeof info)) {
        return std::nullopt;
    }
    std::array<char, 4096> buffer{};
    // A non-positive length leaves the path empty, and an empty path never matches is_claude_path.
    const int length = proc_pidpath(pid, buffer.data(), static_cast<std::uint32_t>(buffer.size()));
    std::string path = length > 0 ? util::lossy_utf8(std::string_view(buffer.data(), static_cast<std::size_t>(length)))
                                  : std::string();
    return ProcessInfo{static_cast<pid_t>(info.pbi_ppid), std::move(path)};
#else
    const auto stat = util::read_file(fmt::format("/proc/{}/stat", pid));
    // A missing or empty stat file means the process cannot be looked at.
    if (!stat || !*stat) return std::nullopt;
    const auto parent = parent_from_stat(**stat);
    if (!parent) return std::nullopt;
    return ProcessInfo{*parent, executable_of(pid)};
#endif
}

bool is_claude_path(std::string_view path) {
    const auto slash = path.rfind('/');
    // With no slash, the whole text is the last component.
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return last == "claude" || path.find("/claude/versions/") != std::string_view::npos ||
           path.find("/@anthropic-ai/claude-code/") != std::string_view::npos ||
           path.find("/claude-code/cli") != std::string_view::npos;
}

std::optional<std::string> claude_ancestor(pid_t pid) {
    // Process id 0 is counted as found, so an unnamed caller is treated as descending from
    // `claude`.
    if (pid == 0) return "an unknown process";
    for (int looked_at = 0; looked_at < kMostProcesses; ++looked_at) {
        const auto info = process_info(pid);
        if (!info) return std::nullopt;
        if (is_claude_path(info->path)) return info->path;
        // Stops at the root parents 0 and 1, or at a process that names itself as its parent,
        // before looping.
        if (info->parent == 0 || info->parent == 1 || info->parent == pid) return std::nullopt;
        pid = info->parent;
    }
    return std::nullopt;
}

}  // namespace trigger
