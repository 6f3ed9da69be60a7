#include "main/commands.h"

namespace main {

// Stand-in until the hook command lands: it replaces this body with
// hook::run_hook for the kind.
Command hook_command(std::string /*kind*/) { co_return not_available_yet("quillmere hook"); }

}  // namespace main
