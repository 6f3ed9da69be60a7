/*
 * Runs the MCP server by returning mcp::serve's coroutine for the space team() picks.
 */
#include "main/commands.h"
#include "mcp/server.h"

namespace main {

Command mcp_command(const ParsedArgs& args) { return mcp::serve(team(args.options)); }

}  // namespace main
