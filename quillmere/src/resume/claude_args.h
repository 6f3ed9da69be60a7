#pragma once
// The one place that builds what the resident gives `claude` on its
// command line.

#include <optional>
#include <string>
#include <vector>

#include "resume/permission_mode.h"

namespace resume {

// `claude --version`.
std::vector<std::string> version_args();

// `claude agents --json`: the sessions Claude Code runs right now.
std::vector<std::string> agents_args();

// A headless turn: a closed session resumed, or a trigger's new session.
struct TurnArgs {
    enum class Session { Resume, New };
    Session session = Session::Resume;
    std::string session_id;
    PermissionMode mode = PermissionMode::Value::Default;
    std::optional<std::string> model;
    std::string prompt;
};

// "-p", "--resume" or "--session-id" with the id, "--permission-mode" with the
// mode's name, "--permission-prompts" "none", "--output-format" "stream-json",
// "--verbose", "--model" with the model when there is one, then "--" and the
// prompt: Claude Code would read a prompt that begins with "-" as an option.
std::vector<std::string> turn_args(const TurnArgs& turn);

// The courier's one turn with the SendMessage tool alone, its prompt on
// standard input.
std::vector<std::string> courier_args(PermissionMode mode);

}  // namespace resume
