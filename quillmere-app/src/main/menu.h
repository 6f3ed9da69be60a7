#pragma once
// What a click on a tray menu item does, decided without the desktop.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/json.h"

namespace quillmere_app {

struct MenuChoice {
    enum class Action { nothing, show, attention, sign_in, pause, quit, install_update, restart, open_settings, check_updates };
    Action action = Action::nothing;
    std::string route;         // show: the window's route
    std::string attention_id;  // attention: the entry's id
    Json sign_in_args;         // sign_in: the arguments of op "login"
};

// The action of the clicked item's id; the first matching rule wins.
MenuChoice choose(std::string_view id);

// The arguments of op "pause" that turn the stored status's pause around.
Json pause_args(const std::optional<Json>& status);

// The command of the attention entry to run in a terminal; none when there
// is no such entry, it has no command, or its command is not one that opens
// a session again (the window then shows "/").
std::optional<std::string> attention_command(const std::optional<Json>& status, std::string_view id);

// Whether the text is exactly a command that opens a session again:
// `cd {word} && [CLAUDE_CONFIG_DIR={word} ]claude --resume {word}`, each word
// plain or single-quoted for the shell.
bool is_resume_command(std::string_view command);

// The AppleScript that has Terminal run the command in a new window.
std::string terminal_script(std::string_view command);

// The program and arguments that run the command in a terminal window that
// stays open afterwards.
std::vector<std::string> terminal_argv(std::string_view command);

}  // namespace quillmere_app
