// quillmere logout, status and log.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "local/client.h"
#include "local/quick.h"
#include "local/request.h"
#include "main/commands.h"
#include "mcp/team_hint.h"
#include "util/env.h"
#include "util/log.h"

namespace main {
namespace {

// A count: a non-negative whole number, else 0.
std::uint64_t count_of(const util::Json& object, std::string_view key) {
    // Used only for display, so an absent or unusable member prints as 0 instead of failing the
    // whole report.
    return util::as_u64(util::field(object, key)).value_or(0);
}

// "tokenExpiresAt" is compared with util::now_ms, so it is read as milliseconds. The remaining
// time is cut to whole seconds: an expiry 12,500 ms ahead gives "valid 12 s more". An expiry equal
// to now counts as expired, and an absent or non-integer member means no token was fetched.
std::string token_text(const util::Json& space) {
    const auto expires = util::as_i64(util::field(space, "tokenExpiresAt"));
    if (!expires) return "not fetched yet";
    const auto now = static_cast<std::int64_t>(util::now_ms());
    if (*expires <= now) return "expired";
    return fmt::format("valid {} s more", (*expires - now) / 1000);
}

// A string "ended" replaces the whole summary. Otherwise the connection, token, refresh count and
// pause mark are joined with " · " on one line.
std::string space_state(const util::Json& space) {
    if (auto ended = util::as_str(util::field(space, "ended"))) return "ended: " + *ended;
    return fmt::format("{} · token {} · {} refresh(es){}",
                       util::json_true(space, "socket") ? "connected" : "not connected", token_text(space),
                       count_of(space, "refreshes"),
                       util::json_set(space, "paused") ? " · wakes PAUSED in this space" : "");
}

// Two lines per space. The heading uses the name, falling back to the id, and adds the slug only
// when it is non-empty and differs from the id: name "Web", id "t1", slug "web" gives "Web (t1,
// web)".
std::string space_rows(const util::Json& space) {
    const std::string id = util::json_str(space, "space");
    const std::string name = util::json_str(space, "name");
    const std::string slug = util::json_str(space, "slug");
    const std::string last_error = util::json_str(space, "lastError");
    std::string text = fmt::format("\n{} ({}{}) — {}\n", name.empty() ? id : name, id,
                                   !slug.empty() && slug != id ? ", " + slug : "", space_state(space));
    // The problem suffix depends on "lastError" being a string rather than on its text, so an
    // empty string still adds " · last problem: ".
    text += fmt::format("  holds {} subscription(s) · {} wake(s) queued here{}\n", count_of(space, "held"),
                        count_of(space, "queued"),
                        util::as_str(util::field(space, "lastError")) ? " · last problem: " + last_error : "");
    return text;
}

// Only called with a non-empty array, so the "Needs you" heading never stands alone.
std::string attention_rows(const util::Json& attention) {
    std::string text = "\nNeeds you:\n";
    for (const util::Json& entry : attention) {
        const std::string message = util::json_str(entry, "message");
        text += fmt::format("  {} — {}\n", util::json_str(entry, "what"), message);
        const auto open = util::as_str(util::field(entry, "open"));
        // The link gets its own line only when the message does not already quote it, so it is not
        // shown twice. A non-string "open" is skipped.
        if (open && message.find(*open) == std::string::npos) text += fmt::format("      open it: {}\n", *open);
    }
    return text;
}

// The line of a status entry's sub-object, as "couriered" and "resumable" carry it.
std::string line_of(const util::Json& entry, std::string_view key) {
    // A missing sub-object still yields an indented blank line. Callers only call this after
    // json_set says the member is there.
    const util::Json* inner = util::field(entry, key);
    return fmt::format("      {}\n", inner ? util::json_str(*inner, "line") : std::string());
}

// The members of a subscription that its row shows (subscription_rows).
constexpr std::string_view row_members[] = {"id", "space", "kind", "session", "why", "ended", "couriered", "resumable"};

std::string subscription_rows(const util::Json& subscriptions) {
    std::string text;
    for (const util::Json& entry : subscriptions) {
        // Ended entries are skipped, and the heading is added just before the first live one. An
        // empty list, or one where every entry has ended, adds nothing at all.
        if (util::json_set(entry, "ended")) continue;
        if (text.empty()) text = "\nThis computer's waits and subscriptions:\n";
        const std::string session = util::json_str(entry, "session");
        text += fmt::format("  {} · {} · {} · session {} · {}\n", util::json_str(entry, "id"), util::json_str(entry, "space"),
                            util::json_str(entry, "kind"), session.empty() ? "—" : session, util::json_str(entry, "why"));
        if (util::json_set(entry, "couriered")) text += line_of(entry, "couriered");
        if (util::json_set(entry, "resumable")) text += line_of(entry, "resumable");
    }
    return text;
}

}  // namespace

// The report is built in a fixed order: a header, then either the team hint or the sign-in line,
// then one block per space. Next come the courier line, the attention rows and the live
// subscriptions.
std::string status_report(const util::Json& status) {
    const auto started = util::as_i64(util::field(status, "startedAt"));
    std::string text = fmt::format("quillmere {} · resident process {} since {} · tokens in the {} store\n",
                                   util::json_str(status, "version"), count_of(status, "pid"),
                                   started ? util::format_time(*started) : std::string(), util::json_str(status, "store"));
    const util::Json* spaces = util::field(status, "spaces");
    // Spaces count only when "spaces" is a non-empty array; any other shape reads as not signed
    // in.
    const bool any_space = spaces && spaces->is_array() && !spaces->empty();
    text += any_space ? mcp::team_hint("personal", status, false) + "\n"
                      : "Not signed in to any team. Run: quillmere login\n";
    if (any_space) {
        for (const util::Json& space : *spaces) text += space_rows(space);
    }
    text += fmt::format("Deliver into open Claude Code sessions (one small model call per wake): {}\n",
                        util::as_bool(util::pointer(status, "/courier/on")) == false
                            ? "off — `quillmere courier on` turns it on"
                            : "on — `quillmere courier off` turns it off");
    if (const util::Json* attention = util::field(status, "attention");
        attention && attention->is_array() && !attention->empty()) {
        text += attention_rows(*attention);
    }
    if (const util::Json* subscriptions = util::field(status, "subscriptions");
        subscriptions && subscriptions->is_array()) {
        text += subscription_rows(*subscriptions);
    }
    return text;
}

Command logout_command(const ParsedArgs& args) {
    // team_required has already printed why the space is missing, so its exit code 2 is returned
    // unchanged.
    const auto space = team_required(args.options);
    if (!space) co_return space.error();
    util::Json request = util::Json::object();
    request["team"] = *space;
    const util::Result<util::Json> reply = co_await local::request("logout", std::move(request));
    if (!reply) co_return fail(reply.error());
    // The space named is the one from the reply, not the text given to --team.
    print_out(fmt::format("Signed out of {} on this computer.\n", util::json_str(*reply, "space")));
    co_return 0;
}

namespace {

// Both the quick path and the coroutine path end here. --json prints the whole reply as it came;
// otherwise the human report is printed.
int print_status(const util::Result<util::Json>& reply, bool json) {
    if (!reply) return fail(reply.error());
    print_out(json ? util::dump_pretty(*reply) + "\n" : status_report(*reply));
    return 0;
}

}  // namespace

// The callback filters the parse. Returning false for a key drops that member before it is stored.
// Only depth-3 keys under "subscriptions" are filtered: one is kept only when it appears in
// row_members. Every depth-1 key resets the flag, so the filter stops at the next top-level
// member. Deeper members, such as the "line" inside "couriered", stay.
util::Json::parser_callback_t status_report_members() {
    // Depth 1: the reply's members; 3: those of a subscription.
    return [in_subscriptions = false](int depth, util::Json::parse_event_t event, util::Json& parsed) mutable {
        if (event != util::Json::parse_event_t::key) return true;
        if (depth == 1) in_subscriptions = parsed == "subscriptions";
        if (depth != 3 || !in_subscriptions) return true;
        const auto* key = parsed.get_ptr<const std::string*>();
        return key != nullptr && std::ranges::find(row_members, *key) != std::end(row_members);
    };
}

// An error from quick_connect becomes an exit code. Neither an error nor a connection gives none,
// leaving the command to status_command. Deadline::max() sets no time limit.
std::optional<int> status_quick(const ParsedArgs& args) {
    const auto no_deadline = local::Deadline::max();
    local::QuickStart start = local::quick_connect(no_deadline);
    if (start.error) return fail(*start.error);
    if (!start.conn) return std::nullopt;
    const bool json = flag(args.options, "--json");
    // With 200 subscriptions the reply is about 100 KB, of which the report
    // shows a few members of each.
    const auto reply = local::quick_call(*start.conn, "status", util::Json::object(), no_deadline,
                                         json ? nullptr : status_report_members());
    return print_status(reply, json);
}

Command status_command(const ParsedArgs& args) {
    // The file first: with it there, the probe's extra connection is not needed.
    if (!std::filesystem::exists(util::state_path()) && !local::probe()) {
        print_out("Not signed in to any team on this computer. Run: quillmere login\n");
        co_return 0;
    }
    const util::Result<util::Json> reply = co_await local::request("status", util::Json::object());
    co_return print_status(reply, flag(args.options, "--json"));
}

Command log_command(const ParsedArgs& args) {
    // An absent or non-numeric -n means 50 lines.
    const std::uint64_t n = option_as_u64(opt(args.options, "-n")).value_or(50);
    util::Json request = util::Json::object();
    request["n"] = n;
    const util::Result<util::Json> reply = co_await local::request("log", std::move(request));
    if (!reply) {
        // Most often the resident could not start, and its log says why.
        for (const std::string& line : util::last_log_lines(n)) print_out(line + "\n");
        co_return fail(reply.error());
    }
    if (const util::Json* lines = util::field(*reply, "lines"); lines && lines->is_array()) {
        // A non-string entry prints as an empty line, so the number of lines shown still matches
        // the reply.
        for (const util::Json& line : *lines) print_out((line.is_string() ? line.get<std::string>() : "") + "\n");
    }
    co_return 0;
}

}  // namespace main
