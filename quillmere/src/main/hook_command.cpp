#include "hook/command.h"
#include "main/commands.h"

namespace main {

// The hook checks its own word (its usage line lives with it).
Command hook_command(const ParsedArgs& args) {
    std::string word = args.positional.empty() ? std::string() : args.positional.front();
    co_return co_await hook::run_hook(std::move(word));
}

}  // namespace main
