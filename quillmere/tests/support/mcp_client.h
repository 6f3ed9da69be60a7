#pragma once
// The official MCP client (the SDK's Client over StdioClientTransport)
// driving `quillmere mcp`: a plan of steps in, the events it printed out.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace testing_support {

struct McpClientRun {
    std::vector<util::Json> events;  // the JSON lines the client printed
    std::string err;                 // its standard error and the server's
    int code = -1;

    // The events of a kind ("done", "progress" …), with the label when given.
    std::vector<util::Json> all(const std::string& event, const std::optional<std::string>& label = {}) const;
    // The one "done" event of the label (null when there is none).
    util::Json done(const std::string& label) const;
    // The text of a tool result that a "done" event carries.
    std::string text(const std::string& label) const;
};

// Runs the client's script with the plan ("command", "args", "env" and
// "steps", see mcp-client/client.mjs) and waits for it to end.
McpClientRun run_mcp_client(const std::filesystem::path& home, const util::Json& plan);

// The variables `quillmere mcp` needs beside the few the SDK passes on.
util::Json mcp_env(const std::filesystem::path& home, const std::string& service_url,
                   const std::map<std::string, std::string>& extra = {});

}  // namespace testing_support
