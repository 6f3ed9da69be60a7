/*
 * Builds the tools list answer: ten tool records, each with a name, a description text and an
 * input schema put together from small helpers. `filter_properties` supplies the event filter
 * shared by quillmere_wait, quillmere_subscribe and quillmere_trigger_create. Trigger_create edits
 * that filter with `swap_remove`, which depends on the object keeping insertion order.
 * `read_filter` works in the other direction, copying the filter keys out of a call's arguments
 * into the record that is sent on.
 */
#include "mcp/tool_list.h"

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "util/addresses.h"

namespace mcp {

using util::Json;

namespace {

// The schema fragments: a bare type here, then a type with its description, an array of one item
// type, and a string limited to an enum of values.
Json typed(std::string_view type) { return Json{{"type", type}}; }

Json described(std::string_view type, std::string_view description) {
    return Json{{"type", type}, {"description", description}};
}

Json list_of(std::string_view item_type, std::string_view description) {
    return Json{{"type", "array"}, {"items", typed(item_type)}, {"description", description}};
}

Json choice(Json values, std::string_view description) {
    return Json{{"type", "string"}, {"enum", std::move(values)}, {"description", description}};
}

// An object of string properties, in the order named.
Json strings_object(std::string_view description, std::initializer_list<std::string_view> names) {
    Json properties = Json::object();
    // A repeated name overwrites the earlier entry, so duplicates leave one property.
    for (std::string_view name : names) properties[std::string(name)] = typed("string");
    return Json{{"type", "object"}, {"description", description}, {"properties", std::move(properties)}};
}

Json condition_schema() {
    Json properties = Json::object();
    properties["field"] = typed("string");
    properties["eq"] = Json::object();  // any value
    properties["in"] = typed("array");
    properties["prefix"] = typed("string");
    // Only "field" is required; the schema does not demand one of eq, in or prefix.
    return Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", Json::array({"field"})}};
}

// A null `required` leaves the key out rather than writing an empty list. additionalProperties
// false makes any argument name not listed invalid under the schema.
Json schema(Json properties, Json required = nullptr) {
    Json out = {{"type", "object"}, {"properties", std::move(properties)}};
    if (!required.is_null()) out["required"] = std::move(required);
    out["additionalProperties"] = false;
    return out;
}

// One entry of the tools list, with the schema under the key "inputSchema".
Json tool(std::string_view name, std::string_view description, Json input_schema) {
    return Json{{"name", name}, {"description", description}, {"inputSchema", std::move(input_schema)}};
}

// The maximum appears only in the description text; the property has no maximum keyword. Subscribe
// passes 90 and triggers pass 400.
Json days_property(int at_most) {
    return described("number", fmt::format("How long it lasts (default 30, at most {}).", at_most));
}

// Starts from the subscribe filter and removes why, session, agent, days and callback, in that
// order. Each swap_remove moves the last key into the removed slot: removing why puts callback
// there, and removing session puts days there. Agent, days and callback are each last by the time
// they are removed and are simply dropped. The shared keys therefore end at combine in their
// original order, and the trigger fields follow, with days last carrying its 400-day limit.
Json trigger_create_properties() {
    Json properties = filter_properties(false);
    for (std::string_view key : {"why", "session", "agent", "days", "callback"}) swap_remove(properties, key);
    properties["name"] = described("string", R"~(A short name people see (≤ 80 characters), e.g. "Fix CI on main".)~");
    properties["prompt"] = described(
        "string",
        "The new session's whole task (≤ 8,000 characters). It is kept sealed at Quillmere; only you (your own "
        "connection) ever get it back.");
    properties["folder"] = described(
        "string",
        "Where the new session runs: a folder on this computer (relative: under this session's folder). Default: "
        "this session's folder.");
    // Repeat and mode are string enums, so any other value is invalid under the schema.
    properties["repeat"] = choice(Json::array({"once", "each"}),
                                  "once (default): the first match fires it and it ends; each: every match, within "
                                  "its limits.");
    properties["mode"] = choice(Json::array({"plan", "default", "dontAsk", "acceptEdits", "auto"}),
                                "The new session's permission mode: default unless you ask; at most this session's "
                                "own mode; never bypassPermissions.");
    properties["model"] = described(
        "string", "Optional model for the new session (haiku, sonnet, opus, or an id). Default: Claude Code's.");
    properties["days"] = days_property(400);
    return properties;
}

Json id_schema() {
    Json properties = Json::object();
    properties["id"] = typed("string");
    // The one property, id, is required, and no other argument is accepted.
    return schema(std::move(properties), Json::array({"id"}));
}

// The tool descriptions the agent reads when it chooses a tool. The limits and exit codes they
// name are text only and are not checked anywhere in this file.
constexpr std::string_view sources_text =
    "List this team's event sources (name, platform, connected or not, the event types and kinds each sent in the "
    "last 7 days — the names to wait for) and recent things with versions (CI runs, PRs: entity key, version, "
    "state, commit) to wait on exactly.";

constexpr std::string_view event_types_text =
    "Look up event names before you wait: every platform's event types (GitHub, GitLab, Bitbucket, Jira, Sentry, "
    "Linear, generic), their platform-neutral kinds, and each type's typed fields with an example — plus what this "
    "team's sources sent lately. Without platform: the kinds and every platform's type names; with one: each "
    "type's fields.";

constexpr std::string_view wait_text =
    R"~(Wait for one event (≤ 7 days; timing out wakes you too). Returns a wait id and the command to run as a BACKGROUND command: it exits with the wake text when the event comes — that wakes this session. The command also exits by itself after 25 minutes (exit 14, "Still waiting", before Claude Code's limit for background commands): run the command it prints again; nothing is lost meanwhile. For a CI run it waits for the run to end and says if a newer run superseded it. Typical after a push: {kinds: ["ci.finished"], commit: "<sha>", why: "CI of my fix"} (GitHub Actions, GitLab pipelines, Bitbucket builds alike); a merge: {kinds: ["pr.merged"], conditions: [{field: "number", eq: 42}]}; a Jira issue moving: {kinds: ["issue.moved"], conditions: [{field: "issue", eq: "ACME-88"}]}. Event names differ by platform (GitHub push, Bitbucket repo:push): use kinds, or look types up with quillmere_event_types.)~";

constexpr std::string_view subscribe_text =
    "Subscribe this session to every matching event (≤ 90 days, ≤ 5 conditions; at most 12 wakes an hour for this "
    "subscription, then it pauses; no daily limit). Each wake reaches you through the Stop hook while you work, the "
    "prompt hook when the person next types, or the background command it gives you (one wake per run; it too "
    "exits after 25 minutes with exit 14 — run it again). A closed session is resumed.";

constexpr std::string_view trigger_create_text =
    "Make a trigger: when an event comes (or a time), Quillmere starts a NEW Claude Code session on this computer, "
    "in a folder (default: this session's; a relative folder is under it), with your prompt as its whole task "
    "followed by the event's typed fields. Once (default) or each time (≤ 12 an hour, then it pauses and the "
    "person is told; no daily limit); at most 400 days (default 30). The new session runs unattended with `claude "
    "-p` in a permission mode: `default` unless you ask for another, never above the mode this session runs in, "
    "and never bypassPermissions (only the person can choose that). With nobody there to approve, whatever would "
    "ask for approval is denied: in default mode it can read but not edit; in acceptEdits it edits files in the "
    "folder but can't run other commands that ask; plan changes nothing. Write the prompt as a complete task for a "
    "fresh session that knows nothing of this conversation (what to do, where, what done means). Conditions as "
    "quillmere_subscribe's; a time alone (at / in_minutes) fires once.";

constexpr std::string_view trigger_list_text =
    "Your triggers in this team: name, conditions, once or each time, where and in which mode each runs on this "
    "computer, when it last fired and what came of it (the new session's id, finished / needed an approval / "
    "failed).";

}  // namespace

// Removes `key` by moving the last entry into its place instead of shifting the later ones. {a, b,
// c, d} without b becomes {a, d, c}, and without d becomes {a, b, c}. A non-object or a missing
// key leaves the object untouched, and removing the only entry leaves an empty object.
void swap_remove(Json& object, std::string_view key) {
    if (!object.is_object() || !object.contains(key)) return;
    // Rebuilt, since an ordered object's entries cannot be reassigned in place.
    const auto last = std::prev(object.end());
    Json kept = Json::object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it == last) break;
        if (it.key() == key) {
            // The last entry's value is moved into the removed key's position, under its own key.
            kept[last.key()] = std::move(last.value());
        } else {
            kept[it.key()] = std::move(it.value());
        }
    }
    object = std::move(kept);
}

// The event filter's properties. Keys shared by all three tools come first; then come either
// subscribe's days (90) and callback, or the wait's entity, version, commit, follow, hours, block
// and timeout_s. The order matters to trigger_create_properties: its removals keep the shared keys
// in order only because why, session, agent, days and callback come last.
Json filter_properties(bool for_wait) {
    Json p = Json::object();
    p["source"] = described("string", "An event source of this team, by its name or id (quillmere_sources). Default: any.");
    p["kinds"] = list_of(
        "string",
        R"~(Platform-neutral kinds — any platform's event of the kind: ["push"], ["ci.finished"] (with a condition on conclusion), ["pr.opened"], ["pr.merged"], ["pr.review"], ["comment"], ["issue.moved"], ["release"], ["deploy"], ["alert"]; ["test"]: only a test event the person sends (`npx -y @dovralin/quillmere test`) — to check Quillmere works. Use these unless you need one platform's own event.)~");
    p["types"] = list_of(
        "string",
        "One platform's own event names — they differ: GitHub push / workflow_run / pull_request, Bitbucket "
        "repo:push / repo:commit_status_updated / pullrequest:fulfilled, GitLab push / pipeline / merge_request, "
        "Jira jira:issue_updated, Linear Issue, Sentry issue. Look them up with quillmere_event_types; a name the "
        "source's platform doesn't have is refused with the right one.");
    // maxItems 5 repeats in the schema the limit that the description states.
    p["conditions"] = Json{
        {"type", "array"},
        {"maxItems", 5},
        {"description",
         "Up to 5 conditions on typed fields: {field, eq} | {field, in: […]} | {field, prefix}. Every event has kind, "
         "type, source, action, state, result, entity, anchor; each type's own fields (repo, branch, conclusion, "
         "number, headSha, issue, project …) are listed by quillmere_event_types — a field those events never carry "
         "is refused. Titles and bodies can't be matched."},
        {"items", condition_schema()}};
    p["match"] = choice(Json::array({"all", "any"}), "All conditions (default) or any.");
    p["ignore_actors"] = list_of("string", "Logins whose events never wake you (the bot you push with).");
    p["outside_text"] = described("boolean", "Also bring titles, bodies, comments — marked as untrusted data, ≤ 4 KB. Default false.");
    p["at"] = described("string", "A time condition: an ISO time with its zone.");
    p["in_minutes"] = described("number", "A time condition: minutes from now.");
    p["combine"] = choice(Json::array({"any", "all"}), "With a time and events: any (default) or all.");
    p["why"] = described("string", "One line (≤ 120 characters): why — it opens the wake, so you remember.");
    p["session"] = strings_object(
        "Optional: {id} of your session if it isn't this process's (Quillmere reads CLAUDE_CODE_SESSION_ID); "
        "permission_mode: the mode you run in, if you know it (Quillmere prefers what Claude Code itself recorded; "
        "your word never makes it bypass).",
        {"id", "folder", "permission_mode"});
    // Both records are plain objects of string properties, with nothing required.
    p["agent"] = strings_object("Optional: {kind, version, name} — who you are (default claude-code under Claude Code).",
                                {"kind", "version", "name"});
    // Subscribe, and through it trigger_create, stops here; the fields below exist only for
    // quillmere_wait.
    if (!for_wait) {
        p["days"] = days_property(90);
        p["callback"] = described(
            "string", "Optional https address: deliver each wake there as a signed POST instead of to this session.");
        return p;
    }
    p["entity"] = described(
        "string",
        "A thing with versions by its entity key (quillmere_sources), e.g. github:acme/web:workflow:7:main.");
    p["version"] = list_of("integer", "That entity's version (a run: [number, attempt]).");
    p["commit"] = described(
        "string",
        "The version that stands for this commit (7–40 hex): after a push, your commit's CI run — even one that "
        "already ended.");
    p["follow"] = described(
        "boolean",
        "Superseded (cancelled while a newer run runs): follow the newer one to its end (default) or false to wake "
        "at once.");
    // The 168-hour bound appears only in the description; unlike timeout_s, it carries no maximum
    // keyword.
    p["hours"] = described("number", "How long the wait lasts (default 24, at most 168). Timing out wakes you too.");
    p["block"] = described(
        "boolean", fmt::format("Block in this call until it comes (at most timeout_s, ≤ {} s) instead of returning "
                               "the background command. Default false.",
                               block_limit_s));
    // An integer from 1 up to block_limit_s, the same bound that the block description prints.
    p["timeout_s"] = Json{{"type", "integer"}, {"minimum", 1}, {"maximum", block_limit_s}};
    return p;
}

// Ten tools in a fixed order; the argument objects are filled first and then moved into their
// schemas. quillmere_trigger_list gets an empty property set, so with additionalProperties false
// it takes no arguments. Trigger_create alone requires arguments: its name and prompt.
Json tool_list() {
    Json sources = Json::object();
    sources["prefix"] = described("string", "Only entities whose key starts with this.");
    Json platforms = Json::object();
    platforms["platform"] = choice(Json::array({"github", "gitlab", "bitbucket", "jira", "sentry", "linear", "generic"}),
                                   "One platform's types with their fields.");
    Json list = Json::object();
    list["all"] = typed("boolean");
    Json events = Json::object();
    events["source"] = typed("string");
    // The range 1 to 100 matches how events_path clamps the value, so a caller that skips schema
    // checks still gets at least 1 and at most 100.
    events["limit"] = Json{{"type", "integer"}, {"minimum", 1}, {"maximum", 100}};

    return Json::array({
        tool("quillmere_sources", sources_text, schema(std::move(sources))),
        tool("quillmere_event_types", event_types_text, schema(std::move(platforms))),
        tool("quillmere_wait", wait_text, schema(filter_properties(true))),
        tool("quillmere_subscribe", subscribe_text, schema(filter_properties(false))),
        tool("quillmere_list",
             "This session's waits and subscriptions (all: true — every member's in the team): what, why, until "
             "when, wakes so far.",
             schema(std::move(list))),
        tool("quillmere_cancel", "Cancel one of your waits or subscriptions (its id).", id_schema()),
        tool("quillmere_events", "Recent events of this team, typed fields only (to write conditions).",
             schema(std::move(events))),
        tool("quillmere_trigger_create", trigger_create_text,
             schema(trigger_create_properties(), Json::array({"name", "prompt"}))),
        tool("quillmere_trigger_list", trigger_list_text, schema(Json::object())),
        tool("quillmere_trigger_cancel",
             fmt::format("Cancel a trigger this session made (its id, g…). The person cancels the others (the "
                         "Quillmere app, {}).",
                         util::site_host()),
             id_schema()),
    });
}

// Copies the thirteen named filter keys, with their values as given, into a fresh object. Every
// other argument (why, session, days, name, prompt, hours, block …) is left out. Arguments that
// aren't an object give an empty filter.
Json read_filter(const Json& arguments) {
    Json want = Json::object();
    if (!arguments.is_object()) return want;
    for (std::string_view key : {"source", "types", "kinds", "conditions", "match", "ignore_actors", "outside_text",
                                 "at", "combine", "entity", "version", "commit", "follow"}) {
        if (const Json* value = util::field(arguments, key)) want[std::string(key)] = *value;
    }
    // In the filter record the value is stored under "in", while the input schema names it
    // in_minutes.
    if (const Json* minutes = util::field(arguments, "in_minutes")) want["in"] = *minutes;
    return want;
}

}  // namespace mcp
