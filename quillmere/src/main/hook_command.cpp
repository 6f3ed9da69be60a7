#include "hook/command.h"
#include "main/commands.h"

namespace main {

Command hook_command(std::string kind) { co_return co_await hook::run_hook(std::move(kind)); }

}  // namespace main
