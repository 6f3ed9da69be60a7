#include "local/ensure.h"
#include "main/commands.h"

namespace main {

Command ensure_resident_command(bool exact) { co_return co_await local::ensure_resident(exact); }

}  // namespace main
