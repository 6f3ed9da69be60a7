#include "main/commands.h"

namespace main {

// Stand-ins for the commands of later steps; each is replaced by its own.
Command mcp_command(const ParsedArgs& /*args*/) { co_return not_available_yet("quillmere mcp"); }

}  // namespace main
