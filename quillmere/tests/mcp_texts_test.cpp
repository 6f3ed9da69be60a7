// The MCP server's texts and schemas, in process: the tool list against its
// golden file, the filter, the instructions and the small helpers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/instructions.h"
#include "mcp/results.h"
#include "mcp/server.h"
#include "mcp/tool_list.h"
#include "support/json_text.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "util/addresses.h"
#include "util/text.h"

using namespace testing_support;
using util::Json;

namespace {

// Returns the first tool whose "name" equals the given name, or nullptr when no tool has it.
const Json* tool_named(const Json& tools, const std::string& name) {
    for (const Json& tool : tools) {
        if (tool["name"] == name) return &tool;
    }
    return nullptr;
}

// The property names of the named tool's input schema, in schema order; the tool must be in the
// list, because the result of tool_named is dereferenced unchecked.
std::vector<std::string> properties_of(const Json& tools, const std::string& name) {
    return keys_of((*tool_named(tools, name))["inputSchema"]["properties"]);
}

TEST(McpToolList, MatchesTheGoldenFileKeyOrderIncluded) {
    // The golden file lies under the folder named by the QUILLMERE_GOLDEN build macro.
    std::string golden = read_file(std::string(QUILLMERE_GOLDEN) + "/mcp-tools.json");
    const std::string host = util::site_host();
    // The golden file holds the 11-character placeholder "{site host}", and only its first
    // occurrence is replaced with the host this build points at; if the placeholder is missing,
    // find returns npos and std::string::replace throws std::out_of_range.
    golden.replace(golden.find("{site host}"), 11, host);
    // Comparing dumped text rather than Json values makes the key order of every schema part of
    // the check.
    EXPECT_EQ(util::dump(mcp::tool_list()), util::dump(parse(golden)));
}

TEST(McpToolList, SchemasHoldWhatEachToolReads) {
    const Json tools = mcp::tool_list();
    std::vector<std::string> names;
    for (const Json& tool : tools) {
        names.push_back(tool["name"]);
        // In every input schema "additionalProperties" is the last key and is false, so a client
        // can send no argument outside the listed properties.
        EXPECT_EQ(keys_of(tool["inputSchema"]).back(), "additionalProperties") << tool["name"];
        EXPECT_EQ(tool["inputSchema"]["additionalProperties"], false);
    }
    // The tools are listed in exactly this order.
    EXPECT_EQ(names, (std::vector<std::string>{"quillmere_sources", "quillmere_event_types", "quillmere_wait",
                                               "quillmere_subscribe", "quillmere_list", "quillmere_cancel",
                                               "quillmere_events", "quillmere_trigger_create",
                                               "quillmere_trigger_list", "quillmere_trigger_cancel"}));

    // The filter properties shared by the three tools below, which head each of their property
    // lists in this order.
    const std::vector<std::string> filter = {"source", "kinds", "types", "conditions", "match", "ignore_actors",
                                             "outside_text", "at", "in_minutes", "combine"};
    // head is taken by value, so filter is left unchanged and each call returns filter followed by
    // the tool's own properties.
    auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    EXPECT_EQ(properties_of(tools, "quillmere_wait"),
              with(filter, {"why", "session", "agent", "entity", "version", "commit", "follow", "hours", "block",
                            "timeout_s"}));
    EXPECT_EQ(properties_of(tools, "quillmere_subscribe"), with(filter, {"why", "session", "agent", "days", "callback"}));
    EXPECT_EQ(properties_of(tools, "quillmere_trigger_create"),
              with(filter, {"name", "prompt", "folder", "repeat", "mode", "model", "days"}));

    const Json& trigger_list = (*tool_named(tools, "quillmere_trigger_list"))["inputSchema"];
    // quillmere_trigger_list takes no arguments: no properties, and no others allowed.
    EXPECT_EQ(util::dump(trigger_list), R"({"type":"object","properties":{},"additionalProperties":false})");
    const Json& create = (*tool_named(tools, "quillmere_trigger_create"))["inputSchema"];
    // The "required" array lists only name and prompt, so every other create argument falls back
    // to a default.
    EXPECT_EQ(create["properties"]["days"]["description"], "How long it lasts (default 30, at most 400).");
    EXPECT_EQ(util::dump(create["required"]), R"(["name","prompt"])");
    const Json& condition = (*tool_named(tools, "quillmere_wait"))["inputSchema"]["properties"]["conditions"]["items"];
    // The schema of "eq" is empty, so any JSON value is allowed, while "in" must be an array with
    // no item type given.
    EXPECT_EQ(util::dump(condition["properties"]["eq"]), "{}");
    EXPECT_EQ(util::dump(condition["properties"]["in"]), R"({"type":"array"})");
    const Json& timeout = (*tool_named(tools, "quillmere_wait"))["inputSchema"]["properties"]["timeout_s"];
    // timeout_s is bounded to 1..600 in the schema; block_seconds in the tools test applies the
    // same range to whatever arrives.
    EXPECT_EQ(util::dump(timeout), R"({"type":"integer","minimum":1,"maximum":600})");
}

TEST(McpFilter, ReadFilterCopiesInTheFiltersOrder) {
    struct Case {
        std::string arguments;
        std::string want;
    };
    // In these cases in_minutes comes out as "in", why and hours are dropped, a raw "in" is not
    // taken, a null source is kept, and an argument that is not an object gives an empty filter;
    // the key order of each result is checked exactly.
    const std::vector<Case> cases = {
        {R"({"why":"x","in_minutes":5,"kinds":["push"],"types":["push"]})", R"({"types":["push"],"kinds":["push"],"in":5})"},
        {R"({"source":null})", R"({"source":null})"},
        {R"({"in":3})", "{}"},
        {R"("text")", "{}"},
        {R"([1,2])", "{}"},
        {R"({"follow":false,"commit":"abc","hours":3,"conditions":[{"field":"x","eq":1.5}],"at":7})",
         R"({"conditions":[{"field":"x","eq":1.5}],"at":7,"commit":"abc","follow":false})"},
    };
    for (const Case& c : cases) EXPECT_EQ(util::dump(mcp::read_filter(parse(c.arguments))), c.want) << c.arguments;
}

// swap_remove fills the removed key's slot with the object's last entry, so the other keys keep
// their places without shifting.
TEST(McpFilter, SwapRemovalMovesTheLastEntryIntoTheHole) {
    struct Case {
        std::string object;
        std::vector<std::string> removed;
        std::string left;
    };
    // Tracing the last case: removing entity moves follow into slot 0 (follow,kinds,commit,in);
    // version is absent, so nothing changes; removing commit moves in into slot 2
    // (follow,kinds,in); removing follow moves in into slot 0, which leaves in,kinds.
    const std::vector<Case> cases = {
        {R"({"a":1,"b":2,"c":3,"d":4})", {"b"}, R"({"a":1,"d":4,"c":3})"},
        {R"({"a":1,"b":2,"c":3})", {"c"}, R"({"a":1,"b":2})"},
        {R"({"a":1})", {"x"}, R"({"a":1})"},
        {R"({"entity":1,"kinds":2,"commit":3,"in":4,"follow":5})", {"entity", "version", "commit", "follow"},
         R"({"in":4,"kinds":2})"},
    };
    for (const Case& c : cases) {
        Json object = parse(c.object);
        for (const std::string& key : c.removed) mcp::swap_remove(object, key);
        EXPECT_EQ(util::dump(object), c.left) << c.object;
    }
}

TEST(McpTexts, InstructionsNameTheSpaceAndTheSite) {
    const std::string host = util::site_host();
    // The first argument is the team, with "personal" read as the Personal space, and the second
    // is text put at the very start of the instructions.
    const std::string personal = mcp::instructions("personal", "H.");
    EXPECT_TRUE(personal.starts_with("H. Quillmere wakes this session when events happen in your Personal space's "
                                     "event sources"))
        << personal;
    // The Personal text gives the test command without --team and names the site host read at run
    // time.
    EXPECT_NE(personal.find("`npx -y @dovralin/quillmere test` (or press “Send a test event” at " + host +
                            " → Account → Quillmere);"),
              std::string::npos);
    EXPECT_TRUE(personal.ends_with("never bypassPermissions."));
    // For any other team, both the wording and the test command name the team.
    const std::string acme = mcp::instructions("acme", "H.");
    EXPECT_NE(acme.find("in team acme's event sources"), std::string::npos);
    EXPECT_NE(acme.find("`npx -y @dovralin/quillmere test --team acme`"), std::string::npos);
}

TEST(McpTexts, DescribeSource) {
    struct Case {
        std::string source;
        std::string text;
    };
    // Suggestions list each type once (a, a becomes "a") in first-seen order. Kinds "other" and ""
    // are left out of the kinds suggestion, and the "or kinds" part is dropped when none remain. A
    // missing type reads as "", an n that is not a fitting integer (1.5, 2^64-1) reads as 0, and a
    // negative n is printed as it stands.
    const std::vector<Case> cases = {
        {R"({"received":[{"type":"push","kind":"push","n":3},{"type":"pull_request","kind":"other","n":1,"catalogued":false}]})",
         R"( · sent in 7 days: push ×3 (kind push), pull_request ×1 (kind other, not in the catalog yet) — use types ["push","pull_request"] or kinds ["push"])"},
        {R"({"received":[]})", ""},
        {R"({"received":{}})", ""},
        {R"("x")", ""},
        {R"({"received":[{"n":1.5,"kind":"other"},{"type":"a","n":-2},{"type":"a","n":18446744073709551615}]})",
         R"( · sent in 7 days:  ×0 (kind other), a ×-2 (kind ), a ×0 (kind ) — use types ["","a"])"},
    };
    // A source that is not an object, or whose "received" is not a non-empty array, gives an empty
    // string.
    for (const Case& c : cases) EXPECT_EQ(mcp::describe_source(parse(c.source)), c.text) << c.source;
}

TEST(McpTexts, SlugTextResultAndFindByName) {
    EXPECT_EQ(util::slug("Claude Code"), "Claude-Code");
    // The multi-byte "é" becomes a single "-", not one per byte.
    EXPECT_EQ(util::slug("café"), "caf-");
    // text_result accepts both an owned string and a string_view, and adds "isError" only when the
    // flag is true.
    EXPECT_EQ(util::dump(mcp::text_result(std::string("ok"), false)), R"({"content":[{"type":"text","text":"ok"}]})");
    const std::string_view borrowed = "no";
    EXPECT_EQ(util::dump(mcp::text_result(borrowed, true)),
              R"({"content":[{"type":"text","text":"no"}],"isError":true})");
    // A number element and an element whose name is not text are both skipped over for non-empty
    // names.
    const Json list = parse(R"([1,{"name":5},{"name":"a"}])");
    EXPECT_TRUE(mcp::find_by_name(list, "a"));
    EXPECT_FALSE(mcp::find_by_name(list, "b"));
    // An empty name matches the element whose name is not text, so a non-text name reads as "".
    EXPECT_TRUE(mcp::find_by_name(list, ""));  // the element without a text name
}

TEST(McpIdentity, AClientNameSetsTheKindOnce) {
    struct Case {
        std::string client_info;
        std::string agent;
    };
    // The kind is the client name lowercased, with spaces turned into "-" and leading or trailing
    // spaces and dashes cut away. A name that starts with a digit, or a 33-character name, leaves
    // "custom". The version is taken whatever its JSON type, and a client info that is not an
    // object changes nothing.
    const std::vector<Case> cases = {
        {R"({"name":"Claude Code","version":"2.1"})", R"({"kind":"claude-code","version":"2.1"})"},
        {R"({"name":"My Agent 2"})", R"({"kind":"my-agent-2","version":null})"},
        {R"({"name":"  --Zed--  ","version":3})", R"({"kind":"zed","version":3})"},
        {R"({"name":"9lives","version":"1"})", R"({"kind":"custom","version":"1"})"},
        {R"({"name":"x","version":[1]})", R"({"kind":"custom","version":[1]})"},
        {R"({"name":"abcdefghijabcdefghijabcdefghijabc","version":"v"})", R"({"kind":"custom","version":"v"})"},
        {R"("not an object")", R"({"kind":"custom","version":null})"},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh agent, so the once-only rule checked below plays no part
        // here.
        Json agent = {{"kind", "custom"}, {"version", nullptr}};
        mcp::take_client_identity(agent, parse(c.client_info));
        EXPECT_EQ(util::dump(agent), c.agent) << c.client_info;
    }
    // A kind taken from a client, and a version once filled, stay.
    Json agent = {{"kind", "custom"}, {"version", nullptr}};
    // The second call is ignored: once the kind has left "custom" and the version is filled, both
    // stay.
    mcp::take_client_identity(agent, parse(R"({"name":"zed","version":"1"})"));
    mcp::take_client_identity(agent, parse(R"({"name":"other","version":"2"})"));
    EXPECT_EQ(util::dump(agent), R"({"kind":"zed","version":"1"})");
}

TEST(McpIdentity, InsideClaudeCodeTheClientChangesNothing) {
    TempHome home;
    // CLAUDE_CODE_SESSION_ID being set is what marks the server as running inside Claude Code;
    // TempHome keeps the server's files out of the real home.
    ScopedEnv session("CLAUDE_CODE_SESSION_ID", "S1");
    ScopedEnv version("CLAUDE_CODE_VERSION", "2.0.1");
    auto server = mcp::new_server("personal");
    EXPECT_EQ(util::dump(server->agent), R"({"kind":"claude-code","version":"2.0.1"})");
    EXPECT_EQ(server->session_id, "S1");
    // Inside Claude Code the kind and version come from the environment and the client's
    // initialize info is ignored.
    mcp::take_client_identity(server->agent, parse(R"({"name":"My Agent","version":"9"})"));
    EXPECT_EQ(util::dump(server->agent), R"({"kind":"claude-code","version":"2.0.1"})");

    // A ScopedEnv given std::nullopt removes the variable, so all three Claude Code variables are
    // gone for the second server.
    ScopedEnv outside("CLAUDE_CODE_SESSION_ID", std::nullopt);
    ScopedEnv no_code("CLAUDECODE", std::nullopt);
    ScopedEnv no_version("CLAUDE_CODE_VERSION", std::nullopt);
    ScopedEnv own("QUILLMERE_SESSION_ID", " Q2 ");
    auto custom = mcp::new_server("acme");
    EXPECT_EQ(util::dump(custom->agent), R"({"kind":"custom","version":null})");
    // Outside Claude Code the session id comes from QUILLMERE_SESSION_ID with the surrounding
    // spaces trimmed.
    EXPECT_EQ(custom->session_id, "Q2");
}

}  // namespace
