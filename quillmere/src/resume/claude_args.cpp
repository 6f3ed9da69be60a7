/*
 * Builds the argument lists after the program name for each way the resident runs `claude`: the
 * version query, the agents listing, a headless turn and the courier.
 */
#include "resume/claude_args.h"

namespace resume {

std::vector<std::string> version_args() { return {"--version"}; }

std::vector<std::string> agents_args() { return {"agents", "--json"}; }

std::vector<std::string> turn_args(const TurnArgs& turn) {
    // Session::Resume picks "--resume" and New picks "--session-id"; the session id follows either
    // one.
    std::vector<std::string> args{
        "-p",
        turn.session == TurnArgs::Session::Resume ? "--resume" : "--session-id",
        turn.session_id,
        "--permission-mode",
        std::string(turn.mode.name()),
        "--permission-prompts",
        "none",
        "--output-format",
        "stream-json",
        "--verbose",
    };
    if (turn.model) {
        args.push_back("--model");
        args.push_back(*turn.model);
    }
    args.push_back("--");
    args.push_back(turn.prompt);
    return args;
}

// There is no prompt argument. The courier's single user message arrives as a stream-json line on
// standard input, and "--max-turns" "1" limits it to one turn.
std::vector<std::string> courier_args(PermissionMode mode) {
    return {
        "-p",
        "--input-format", "stream-json",
        "--output-format", "stream-json",
        "--verbose",
        "--model", "haiku",
        "--permission-mode", std::string(mode.name()),
        "--name", "quillmere",
        "--no-session-persistence",
        "--max-turns", "1",
        "--safe-mode",
        "--tools", "SendMessage",
        "--allowedTools", "SendMessage",
    };
}

}  // namespace resume
