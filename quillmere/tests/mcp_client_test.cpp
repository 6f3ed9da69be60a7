// `quillmere mcp` driven by the official MCP client (the SDK's Client over
// its stdio transport), with a real resident and the service stand-in.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "resident/service/service_request.h"
#include "support/fake_rest.h"
#include "support/fake_service.h"
#include "support/fake_stream.h"
#include "support/json_text.h"
#include "support/mcp_client.h"
#include "support/resident_process.h"
#include "support/signed_in.h"
#include "support/temp_home.h"
#include "util/addresses.h"
#include "util/build_config.h"

using namespace testing_support;
using util::Json;

namespace {

// Runs `quillmere mcp` under the MCP client helper against a real resident. SetUp starts the
// resident with service and site pointed at the FakeService and asserts that its socket accepts a
// connection before any test runs. plan() builds the JSON script that run_mcp_client follows: the
// binary, its arguments, the environment from mcp_env and a list of labelled steps. Each step's
// reply is then looked up by its label through run.done, run.all and run.text. TearDown stops the
// resident through its home path.
class McpClient : public ::testing::Test {
protected:
    void SetUp() override {
        resident = std::make_unique<Program>(
            home.path(), resident_options({.env = {{"QUILLMERE_SERVICE", service.url()}, {"QUILLMERE_SITE", service.url()}}}));
        // Fails early if the resident never opened its socket, before any mcp run depends on it.
        ASSERT_TRUE(Client::connect(socket_in(home.path())).has_value());
    }
    void TearDown() override { stop_resident(home.path()); }

    // args defaults to plain "mcp"; a test passes flags such as --team for a team connection.
    Json plan(Json steps, std::vector<std::string> args = {"mcp"}) const {
        return {{"command", QUILLMERE_BIN}, {"args", args}, {"env", mcp_env(home.path(), service.url())},
                {"steps", std::move(steps)}};
    }

    TempHome home;
    FakeService service;
    FakeRest rest{service};
    FakeStream stream{service};
    std::unique_ptr<Program> resident;
};

TEST_F(McpClient, HandshakeListPingAndAToolInEachVersion) {
    // The doubled braces are fmt escapes for literal braces; the build's version goes in the last
    // field.
    const std::string info = fmt::format(R"({{"name":"quillmere","title":"Quillmere","version":"{}"}})", util::build::version);
    // Each version is its own client session, and the server must echo it back as protocolVersion.
    for (const std::string version : {"2025-03-26", "2025-06-18", "2025-11-25"}) {
        // Four steps: a tool list, a ping, an unknown method and a quillmere_list call, which
        // fails because nothing is signed in.
        Json p = plan(Json::array({Json{{"op", "list"}, {"label", "list"}},
                                   Json{{"op", "ping"}, {"label", "ping"}},
                                   Json{{"op", "request"}, {"method", "quillmere/nope"}, {"label", "nope"}},
                                   Json{{"op", "call"}, {"name", "quillmere_list"}, {"label", "call"}}}));
        p["version"] = version;
        const McpClientRun run = run_mcp_client(home.path(), p);
        ASSERT_EQ(run.code, 0) << run.err;
        EXPECT_TRUE(run.all("error").empty()) << util::dump(Json(run.all("error")));

        const std::vector<Json> init = run.all("initialize");
        ASSERT_EQ(init.size(), 1u) << version;
        const Json& result = init[0]["raw"]["result"];
        // Compared with an ordered vector, so the keys must also come in this order.
        EXPECT_EQ(keys_of(result), (std::vector<std::string>{"protocolVersion", "capabilities", "serverInfo", "instructions"}));
        EXPECT_EQ(result["protocolVersion"], version);
        EXPECT_EQ(util::dump(result["serverInfo"]), info);
        EXPECT_EQ(util::dump(result["capabilities"]), R"({"tools":{"listChanged":false}})");
        const std::string instructions = result["instructions"];
        // Nothing is signed in, so the personal connection's instructions open with the login
        // command.
        EXPECT_TRUE(instructions.starts_with("This connection is Personal. Personal isn't signed in on this computer: "
                                             "run npx -y @dovralin/quillmere login. Quillmere wakes this session"))
            << instructions;
        EXPECT_NE(instructions.find("“Send a test event” at " + util::site_host() + " → Account → Quillmere"),
                  std::string::npos);

        std::vector<std::string> names;
        const Json listed = run.done("list");
        for (const Json& tool : listed["result"]["tools"]) names.push_back(tool["name"]);
        // Fixes both the count of tools and which tool comes first and last.
        ASSERT_EQ(names.size(), 10u);
        EXPECT_EQ(names.front(), "quillmere_sources");
        EXPECT_EQ(names.back(), "quillmere_trigger_cancel");
        EXPECT_EQ(util::dump(run.done("ping")["result"]), "{}");
        // -32601 is the JSON-RPC code for a method that is not found.
        EXPECT_EQ(run.done("nope")["error"]["code"], -32601);
        EXPECT_NE(run.done("nope")["error"]["message"].get<std::string>().find("Method not found: quillmere/nope"),
                  std::string::npos);
        EXPECT_EQ(run.done("call")["result"]["isError"], true);
        // The call's text has to match resident::not_signed_in("personal") exactly, so the two
        // cannot drift apart.
        EXPECT_EQ(run.text("call"), util::json_str(resident::not_signed_in("personal"), "message"));

        // The server process must leave exactly one exit record, with code 0.
        const std::vector<Json> exit = run.all("exit");
        ASSERT_EQ(exit.size(), 1u);
        EXPECT_EQ(exit[0]["code"], 0) << util::dump(exit[0]);
    }
}

TEST_F(McpClient, ATeamConnectionNamesItsTeam) {
    // adopt_space signs team acme in directly with a token from the REST side, with no browser
    // login.
    const Json adopted = adopt_space(home.path(), "acme", "Acme", rest.issue_token("acme"), service.url());
    ASSERT_EQ(adopted["ok"], true) << util::dump(adopted);
    // An empty step list: only the initialize reply is looked at.
    const McpClientRun run = run_mcp_client(home.path(), plan(Json::array(), {"mcp", "--team", "acme"}));
    ASSERT_EQ(run.code, 0) << run.err;
    const std::vector<Json> init = run.all("initialize");
    ASSERT_EQ(init.size(), 1u);
    const std::string instructions = init[0]["raw"]["result"]["instructions"];
    // With acme adopted, the instructions start with the team's title and id instead of a sign-in
    // prompt.
    EXPECT_TRUE(instructions.starts_with("This connection is team Acme (acme). Quillmere wakes this session when "
                                         "events happen in team acme's event sources"))
        << instructions;
    EXPECT_NE(instructions.find("`npx -y @dovralin/quillmere test --team acme`"), std::string::npos);
}

}  // namespace
