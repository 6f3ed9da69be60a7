/*
 * Turns a click on a tray menu item into its effect. `choose` maps the item's id to a MenuChoice,
 * and `on_menu` switches on its action. The action can show the window, open a terminal, send a
 * request to the resident, quit, restart or start an update step. Requests and the restart run on
 * workers started through `update::start_worker`, so the main thread that delivers the click never
 * waits on the link.
 */
#include "main/desktop/actions.h"

#include <chrono>
#include <thread>

#include "link/link.h"
#include "main/commands.h"
#include "main/desktop/shell.h"
#include "main/menu.h"
#include "main/restart.h"
#include "main/threads.h"
#include "update/check.h"
#include "update/install.h"
#include "util/platform.h"

namespace quillmere_app {

namespace {

// One request to the resident on a short thread; its reply is dropped.
void request_on_thread(std::string op, Json args) {
    // The lambda owns moved copies of op and args, so the caller's strings may go before the
    // worker runs.
    update::start_worker([op = std::move(op), args = std::move(args)] { (void)link::call(op, args); },
                         "a menu request");
}

// Opens the session in a terminal; the window at "/" when it cannot.
void attend(Shell& shell, const std::string& id) {
    // The command is looked up in the last status the keeper stored; none for this id falls back
    // to the window at its root route.
    const auto command = attention_command(shell.shared.last_status(), id);
    if (!command) return show(shell, "/");
    // The first element is the program and the rest are its arguments; a failed detached start
    // also opens the window at "/".
    const auto argv = terminal_argv(*command);
    if (!util::start_detached(argv.front(), {argv.begin() + 1, argv.end()})) show(shell, "/");
}

void restart_all() {
    update::start_worker(
        [] {
            (void)link::call("stop", Json{{"why", "restart from the Quillmere menu"}});
            // Waits 300 ms after the stop request, whatever its reply, before starting the new
            // process.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            // An empty executable path means no restart at all, only a diagnostic line.
            if (const auto& executable = link::executable()) restart(*executable);
            else diagnose("could not restart: this program's path is unknown");
        },
        "the restart");
}

}  // namespace

void on_menu(Shell& shell, const std::string& id) {
    using Action = MenuChoice::Action;
    const MenuChoice choice = choose(id);
    switch (choice.action) {
        case Action::nothing:
            return;
        case Action::show:
            return show(shell, choice.route);
        case Action::attention:
            return attend(shell, choice.attention_id);
        case Action::sign_in:
            // The login request goes out on a thread and the window opens at "/teams" at once,
            // without waiting for its reply.
            request_on_thread("login", choice.sign_in_args);
            return show(shell, "/teams");
        case Action::pause:
            // The pause arguments are derived from the last stored status.
            return request_on_thread("pause", pause_args(shell.shared.last_status()));
        case Action::quit:
            return quit(shell, 0);
        case Action::install_update:
            return update::install(update_host(shell));
        case Action::restart:
            return restart_all();
        case Action::open_settings:
            (void)open_in_browser(settings_url(shell.app()));
            return;
        case Action::check_updates:
            return update::check_now(update_host(shell));
    }
}

}  // namespace quillmere_app
