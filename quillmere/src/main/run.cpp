#include "main/run.h"

#include <algorithm>
#include <cstdio>
#include <span>
#include <string_view>

#include "main/args.h"
#include "main/commands.h"
#include "main/usage.h"
#include "resident/run.h"
#include "util/build_config.h"

namespace main {

void print_out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }
void print_err(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

namespace {

std::string first_positional(const ParsedArgs& args) {
    return args.positional.empty() ? std::string() : args.positional.front();
}

// The hook checks its own word (its usage line lives with it).
Command run_hook(const ParsedArgs& args) { co_return co_await hook_command(first_positional(args)); }

// Exactly one word, install or uninstall, and only these options: --settings
// with a non-empty path, --yes without a value, --only stop or prompt. A
// --settings left without its path must not quietly fall back to the default
// settings file.
bool hooks_form_ok(const ParsedArgs& args) {
    if (args.positional.size() != 1 || (args.positional[0] != "install" && args.positional[0] != "uninstall")) {
        return false;
    }
    return std::ranges::all_of(args.options, [](const OptionEntry& option) {
        if (option.name == "--yes") return !option.value.has_value();
        if (option.name == "--settings") return option.value && !option.value->empty();
        if (option.name == "--only") return option.value == "stop" || option.value == "prompt";
        return false;
    });
}

Command run_hooks(const ParsedArgs& args) {
    if (!hooks_form_ok(args)) {
        print_err("quillmere hooks install|uninstall [--settings <file>] [--yes] [--only stop|prompt]\n");
        co_return 2;
    }
    const bool install = args.positional[0] == "install";
    std::optional<std::string> settings = opt(args.options, "--settings");
    std::optional<std::string> only = opt(args.options, "--only");
    co_return co_await hooks_command(install, std::move(settings), flag(args.options, "--yes"), std::move(only));
}

}  // namespace

int not_available_yet(std::string_view what) { return fail(std::string(what) + " is not available yet"); }

boost::asio::awaitable<int> run(std::vector<std::string> args) {
    if (args.empty() || wants_help(args)) {
        print_out(usage_text());
        co_return 0;
    }
    const std::string& command = args.front();
    const ParsedArgs parsed = parse_args(std::span<const std::string>(args).subspan(1));

    // std::string's == compares the lengths first, then the bytes.
    if (command == "help" || command == "-h" || command == "--help") {
        print_out(usage_text());
        co_return 0;
    }
    if (command == "version" || command == "--version" || command == "-V") {
        std::printf("quillmere %s\n", util::build::version);
        co_return 0;
    }
    if (command == "login") co_return co_await login_command(parsed);
    if (command == "logout") co_return co_await logout_command(parsed);
    if (command == "status") co_return co_await status_command(parsed);
    if (command == "log") co_return co_await log_command(parsed);
    if (command == "stop") co_return co_await stop_command(parsed);
    if (command == "pause") co_return co_await pause_command(true);
    if (command == "resume") co_return co_await pause_command(false);
    if (command == "courier") co_return co_await courier_command(parsed);
    if (command == "test") co_return co_await test_command(parsed);
    if (command == "cancel") co_return co_await cancel_command(parsed);
    if (command == "types" || command == "event-types") co_return co_await types_command(parsed);
    if (command == "wait") co_return co_await wait_command(parsed);
    if (command == "subscribe") co_return co_await subscribe_command(parsed);
    if (command == "listen") co_return co_await listen_command(parsed);
    if (command == "trigger") co_return co_await trigger_command(parsed);
    if (command == "daemon") co_return co_await daemon_command(parsed);
    if (command == "mcp") co_return co_await mcp_command(team(parsed.options));
    if (command == "resident") co_return co_await resident::run(flag(parsed.options, "--stay"));
    if (command == "ensure-resident") co_return co_await ensure_resident_command(flag(parsed.options, "--exact"));
    if (command == "hook") co_return co_await run_hook(parsed);
    if (command == "hooks") co_return co_await run_hooks(parsed);

    print_err("Unknown command `" + command + "`.\n\n" + usage_text() + "\n");
    co_return 2;
}

}  // namespace main
