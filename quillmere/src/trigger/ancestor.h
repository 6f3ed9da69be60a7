#pragma once
// Whether a caller descends from Claude Code: a request that changes
// triggers is the person's only when no process from the caller up through
// its parents is a Claude Code process.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace trigger {

// What the process table says of one process.
struct ProcessInfo {
    pid_t parent = 0;
    std::string path;  // its executable, lossy UTF-8; empty when it cannot be read
};

// The process's parent and executable path; none when the process cannot be
// looked at (gone, or not ours to see).
std::optional<ProcessInfo> process_info(pid_t pid);

// A Claude Code program: the last component is exactly "claude", or the path
// lies inside one of Claude Code's install layouts.
bool is_claude_path(std::string_view path);

// The executable path of the first Claude Code process among the process and
// its ancestors (at most 64 looked at), or none. Process id 0 is a caller
// nobody could name: "an unknown process", counted as found. Blocking.
std::optional<std::string> claude_ancestor(pid_t pid);

}  // namespace trigger
