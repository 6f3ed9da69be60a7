/*
 * Runs ensure_resident, passing local::ensure_resident whether --exact was given.
 */
#include "local/ensure.h"
#include "main/commands.h"

namespace main {

Command ensure_resident_command(const ParsedArgs& args) {
    co_return co_await local::ensure_resident(flag(args.options, "--exact"));
}

}  // namespace main
