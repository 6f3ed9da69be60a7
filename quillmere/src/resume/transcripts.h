#pragma once
// What Claude Code leaves on disk about a session: its transcript and the
// permission mode recorded there, how long its permission dialogs wait, and
// the socket file of a live session.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "resume/permission_mode.h"

namespace resume {

// A session id that may name a transcript file: non-empty, only ASCII
// letters, digits, "-", "." and "_", not starting with "." or "-".
bool valid_session_id(std::string_view session_id);

// "projects/*/{session}.jsonl" under the configuration folder: the most
// recently modified one (the first met among equals); none for an invalid id
// or when nothing is found.
std::optional<std::filesystem::path> find_transcript(const std::filesystem::path& config_dir,
                                                     std::string_view session_id);

// The mode of the transcript's latest main-conversation "user" entry that
// names a known mode, read backwards from the end; none when there is none or
// the file cannot be read.
std::optional<PermissionMode> session_permission_mode(const std::filesystem::path& transcript);

// Whether the last 2 MiB of the file contain the bytes (never the empty text).
bool transcript_contains(const std::filesystem::path& file, std::string_view bytes);

// How long permission dialogs wait: "dialogExpiry" of settings.json in the
// configuration folder; none when they never expire.
std::optional<std::chrono::seconds> dialog_expiry(const std::filesystem::path& config_dir);

// The live session process's socket "{pid}.sock" in the first of the folders
// Claude Code may keep it in (/tmp/cc-socks, /tmp/cc-socks-{uid}, then
// "cc-socks" in $XDG_RUNTIME_DIR, $CLAUDE_CODE_TMPDIR and $TMPDIR, absolute
// ones only) that is a real folder of this user holding a socket of this
// user; none when there is none.
std::optional<std::filesystem::path> session_socket(pid_t pid);
// "uds:{socket path}".
std::string session_address(const std::filesystem::path& socket);

}  // namespace resume
