/*
 * Runs the Node MCP client script on a plan written into the test home, then parses its standard
 * output, one JSON event per line, into an McpClientRun. all filters those events by event name
 * and optional label, done takes the first match, and text reads the first content text from that
 * event's result.
 */
#include "support/mcp_client.h"

#include <gtest/gtest.h>

#include "support/run_program.h"
#include "support/temp_home.h"

namespace testing_support {

using util::Json;

std::vector<Json> McpClientRun::all(const std::string& event, const std::optional<std::string>& label) const {
    std::vector<Json> found;
    for (const Json& line : events) {
        if (line["event"] != event) continue;
        if (label && line["label"] != *label) continue;
        found.push_back(line);
    }
    return found;
}

Json McpClientRun::done(const std::string& label) const {
    const std::vector<Json> found = all("done", label);
    // A default Json stands in when no done event carries the label.
    return found.empty() ? Json() : found.front();
}

std::string McpClientRun::text(const std::string& label) const {
    const Json found = done(label);
    const Json* text = util::pointer(found, "/result/content/0/text");
    // Empty when the path is missing or does not hold a string.
    return text != nullptr && text->is_string() ? text->get<std::string>() : std::string();
}

McpClientRun run_mcp_client(const std::filesystem::path& home, const Json& plan) {
    const std::filesystem::path plan_file = home / "mcp-plan.json";
    write_file(plan_file, util::dump(plan));
    ProgramRun run{.args = {MCP_CLIENT_SCRIPT, plan_file.string()}, .program = NODE_BIN};
    run.timeout = std::chrono::seconds(60);
    const ProgramResult result = run_program(run);
    McpClientRun out;
    out.err = result.err;
    out.code = result.code;
    std::size_t start = 0;
    // Only lines ended by a line feed are parsed, so trailing output without one is skipped. A
    // line that is not JSON adds a non-fatal failure, and the loop goes on.
    for (std::size_t end; (end = result.out.find('\n', start)) != std::string::npos; start = end + 1) {
        auto line = util::parse_json(std::string_view(result.out).substr(start, end - start));
        if (line) {
            out.events.push_back(std::move(*line));
        } else {
            ADD_FAILURE() << "not JSON from the MCP client: " << result.out.substr(start, end - start);
        }
    }
    return out;
}

Json mcp_env(const std::filesystem::path& home, const std::string& service_url,
             const std::map<std::string, std::string>& extra) {
    // The service and the site both point at the fake service's URL.
    Json env = {{"QUILLMERE_HOME", home.string()},
                {"QUILLMERE_SERVICE", service_url},
                {"QUILLMERE_SITE", service_url},
                {"QUILLMERE_TOKEN_STORE", "file"}};
    // Applied after the defaults, so extra can override any of them.
    for (const auto& [name, value] : extra) env[name] = value;
    return env;
}

}  // namespace testing_support
