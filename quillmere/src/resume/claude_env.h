#pragma once
// The environment every `claude` child gets, and Claude Code's texts for a
// sign-in that cannot be used.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "resume/child.h"

namespace resume {

// False for the variables a child must not take from this process: every
// "CLAUDE_CODE_*", "CLAUDECODE", "CLAUDE_PID", "CLAUDE_EFFORT",
// "CLAUDE_CONFIG_DIR", "PATH" and "QUILLMERE_RESUME_TURN" (exact bytes).
bool keep_env_var(std::string_view name);

// This process's environment without the variables keep_env_var rejects, in
// the order the platform lists them.
EnvList child_env();

// This process's PATH when it is set and valid UTF-8.
std::optional<std::string> process_path();

// The environment of a `claude` started from `program`: child_env, then
// CLAUDE_CONFIG_DIR when a configuration folder is given, then PATH (the
// search path, else this process's, else "/usr/bin:/bin:/usr/sbin:/sbin",
// with the program's folder put first unless it is already an entry), then
// QUILLMERE_RESUME_TURN=1.
EnvList claude_env(const std::optional<std::filesystem::path>& config_dir,
                   std::optional<std::string_view> search_path, const std::filesystem::path& program);

// Whether a text from Claude Code says that it is not signed in (compared in
// lower case).
bool is_login_error(std::string_view text);

}  // namespace resume
