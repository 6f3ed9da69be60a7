#include <variant>

#include "hook/command.h"
#include "main/commands.h"

namespace main {

// The hook checks its own word (its usage line lives with it).
Command hook_command(const ParsedArgs& args) {
    std::string word = args.positional.empty() ? std::string() : args.positional.front();
    auto prepared = hook::prepare(std::move(word));
    if (const int* done = std::get_if<int>(&prepared)) co_return *done;
    co_return co_await hook::run_hook(std::get<hook::Invocation>(std::move(prepared)));
}

}  // namespace main
