// quillmere wait and quillmere subscribe.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "local/client.h"
#include "local/replies.h"
#include "local/wire.h"
#include "main/commands.h"
#include "main/wait.h"
#include "util/deadline.h"
#include "util/env.h"
#include "util/log.h"
#include "util/records.h"
#include "util/saturating.h"
#include "util/text.h"
#include "wake/conditions.h"

namespace main {
namespace {

// --for defaults to 25 minutes and may be at most 115, both below the two hours after which Claude
// Code stops a background command, as the --for error message says.
constexpr double default_minutes = 25;
constexpr double most_minutes = 115;



// kind is --agent as given, else claude-code inside an agent session and custom outside one;
// version is CLAUDE_CODE_VERSION, or null when unset.
util::Json agent_block(const Options& options) {
    util::Json agent = util::Json::object();
    if (auto given = opt(options, "--agent")) {
        agent["kind"] = *given;
    } else {
        agent["kind"] = in_agent_session() ? "claude-code" : "custom";
    }
    agent["version"] = util::text_or_null(util::env_var("CLAUDE_CODE_VERSION"));
    return agent;
}

util::Json session_block(const Options& options) {
    std::optional<std::string> id = opt(options, "--session");
    // The id comes from --session, then CLAUDE_CODE_SESSION_ID, then QUILLMERE_SESSION_ID, the
    // first one present winning; the folder comes from --folder, else the working folder, else
    // null when that can't be found.
    if (!id) id = util::env_var("CLAUDE_CODE_SESSION_ID");
    if (!id) id = util::env_var("QUILLMERE_SESSION_ID");
    std::optional<std::string> folder = opt(options, "--folder");
    if (!folder) {
        std::error_code error;
        std::filesystem::path here = std::filesystem::current_path(error);
        if (!error) folder = lossy_string(here);
    }
    util::Json session = util::Json::object();
    session["id"] = util::text_or_null(id);
    session["folder"] = util::text_or_null(folder);
    return session;
}

// The body's "message" when it has that key, else its "error", when that is text.
std::string service_refusal(const util::Json& body) {
    const util::Json* said = util::field(body, "message");
    if (!said) said = util::field(body, "error");
    // message is chosen whenever present, even when it isn't text; such a value then gives the
    // fixed sentence, not the error field.
    return util::as_str(said).value_or("The service refused it.");
}

// The end of a wait as the process's exit: the reply of op "wait".
int finish_wait(const util::Json& reply) {
    // An ended reply is a wait that stopped without a wake: gone gives 13, paused 12 and any other
    // value 11, the codes the usage text lists for not signed in, paused and cancelled.
    if (auto ended = util::as_str(util::field(reply, "ended"))) {
        print_err(util::json_str(reply, "message") + "\n");
        if (*ended == "gone") return 13;
        if (*ended == "paused") return 12;
        return 11;
    }
    // A refusal is no wake: the op failed (a resident without op "wait", say).
    if (!util::json_true(reply, "ok")) {
        return fail(util::as_str(util::field(reply, "message")).value_or(std::string(local::refused)));
    }
    print_out(util::json_str(reply, "text") + "\n");
    // A wake prints its text on standard output and exits with the reply's code, or 0 when there
    // is none.
    return static_cast<int>(util::as_i64(util::field(reply, "code")).value_or(0));
}

}  // namespace

// Example: 1.5 hours is 5400 seconds, and 0.0001 hours is 0.36 seconds, rounded to 0.
std::int64_t lifetime_seconds(double hours) { return util::rounded_i64(hours * 3600); }

std::expected<util::Json, NotMade> subscribe_request(const std::string& space, std::string_view kind,
                                                     std::string_view default_delivery, const ParsedArgs& args) {
    util::Result<wake::Conditions> conditions = wake::parse_conditions(args.positional);
    if (!conditions) return std::unexpected(NotMade{conditions.error(), 2});
    std::optional<std::string> why = opt(args.options, "--why");
    // --why wins over a why= condition word.
    if (!why) why = conditions->why;
    // An hours= condition sets the lifetime; otherwise a wait lasts 86400 seconds (one day) and a
    // subscription 2592000 seconds (30 days).
    const std::int64_t expires_in = conditions->hours ? lifetime_seconds(*conditions->hours)
                                    : kind == "wait"  ? 86400
                                                      : 2592000;
    std::string delivery(default_delivery);
    if (auto given = opt(args.options, "--delivery")) {
        // Only these four delivery values pass; any other is a usage error, code 2, before
        // anything is sent.
        if (*given != "auto" && *given != "live" && *given != "never" && *given != "resume") {
            return std::unexpected(
                NotMade{fmt::format("--delivery is auto, live, resume or never (not {}).", *given), 2});
        }
        delivery = *given;
    }
    util::Json body = util::Json::object();
    body["kind"] = std::string(kind);
    body["agent"] = agent_block(args.options);
    body["session"] = session_block(args.options);
    body["delivery"] = delivery;
    body["want"] = std::move(conditions->filter);
    body["why"] = util::text_or_null(why);
    body["expires_in"] = expires_in;

    util::Json request = util::Json::object();
    request["team"] = space;
    request["body"] = std::move(body);
    request["local"] = local_delivery(args.options);
    return request;
}

boost::asio::awaitable<std::expected<std::string, NotMade>> wait_or_subscribe(const std::string& space,
                                                                              std::string_view kind,
                                                                              std::string_view default_delivery,
                                                                              const ParsedArgs& args) {
    std::expected<util::Json, NotMade> request = subscribe_request(space, kind, default_delivery, args);
    // Codes: 2 for a bad condition or --delivery, 1 when the connection or call fails, 13 when the
    // resident answers not_signed_in, else 1.
    if (!request) co_return std::unexpected(std::move(request.error()));
    util::Result<local::LocalConn> conn = co_await local::connect_or_start();
    if (!conn) co_return std::unexpected(NotMade{conn.error(), 1});
    const util::Result<util::Json> reply = co_await local::call_raw(*conn, "subscribe", std::move(*request));
    if (!reply) co_return std::unexpected(NotMade{reply.error(), 1});
    if (!util::json_true(*reply, "ok")) {
        const int code = util::json_str(*reply, "error") == "not_signed_in" ? 13 : 1;
        co_return std::unexpected(NotMade{util::json_str(*reply, "message"), code});
    }
    const util::Json* body = util::field(*reply, "body");
    const util::Json service_body = body ? *body : util::Json();
    // Only status 201 counts as made; its id is read at /subscription/id in the service body,
    // empty when absent. Any other status is a service refusal with code 1.
    if (util::as_u64(util::field(*reply, "status")) == 201u) {
        std::string id = util::as_str(util::pointer(service_body, "/subscription/id")).value_or("");
        if (auto note = local::made_but_not_saved(*reply, id)) print_err(*note + "\n");
        co_return id;
    }
    co_return std::unexpected(NotMade{service_refusal(service_body), 1});
}

// Checks --for and the words, makes the wait unless a single wait id was given, then holds it and
// awaits its wake until the deadline. A lost connection holds the wait again, and reaching the
// deadline exits 14 with the command to run again.
Command wait_command(const ParsedArgs& args) {
    const std::string space = team(args.options);
    const std::optional<std::string> for_given = opt(args.options, "--for");
    double minutes = default_minutes;
    if (for_given) {
        const std::optional<double> read = option_as_f64(for_given);
        // The negated test also rejects not-a-number: --for 0, -5, 120 and nan each give 2.
        if (!read || !(*read > 0 && *read <= most_minutes)) {
            print_err(fmt::format("--for is minutes, more than 0 and at most {} (Claude Code stops a background "
                                  "command after 2 hours at most).\n",
                                  util::decimal_text(most_minutes)));
            co_return 2;
        }
        minutes = *read;
    }
    if (args.positional.empty()) {
        print_err("Say what to wait for (a condition, e.g. type=workflow_run commit=<sha>) or a wait id.\n");
        co_return 2;
    }

    std::string id;
    // A single word that is_wait_id accepts goes on with an existing wait instead of making a new
    // one; this is how the command printed at the deadline continues.
    if (args.positional.size() == 1 && is_wait_id(args.positional.front())) {
        id = args.positional.front();
    } else {
        std::expected<std::string, NotMade> made = co_await wait_or_subscribe(space, "wait", "auto", args);
        if (!made) {
            print_err(made.error().text + "\n");
            co_return made.error().code;
        }
        id = std::move(*made);
        // The waiting line goes to standard error so that standard output carries only the wake
        // text or the still-waiting message.
        if (!flag(args.options, "--quiet")) print_err(fmt::format("Waiting ({}) …\n", id));
    }

    // QUILLMERE_MINUTE_MS sets the length of a minute, at least 1 ms; with the default 60000, 25
    // minutes puts the deadline 1500000 ms after the start.
    const std::int64_t minute_ms = std::max<std::int64_t>(util::env_ms("QUILLMERE_MINUTE_MS", 60000), 1);
    const std::int64_t started = static_cast<std::int64_t>(util::now_ms());
    // Worked out in double and saturated, so a very large minute length can't overflow the 64-bit
    // deadline.
    const std::int64_t deadline = util::saturating_i64(static_cast<double>(started) + minutes * static_cast<double>(minute_ms));
    std::optional<std::int64_t> expires_at;

    util::Json hold = util::Json::object();
    hold["team"] = space;
    hold["sub"] = id;
    hold["local"] = local_delivery(args.options);
    util::Json wait = util::Json::object();
    wait["team"] = space;
    wait["sub"] = id;

    for (;;) {
        util::Result<local::LocalConn> conn = co_await local::connect_or_start();
        if (!conn) co_return fail(conn.error());
        // Copied because the call consumes its arguments and the loop may send the hold again
        // after a lost connection.
        util::Json hold_args = hold;
        const util::Result<util::Json> held = co_await local::call(*conn, "hold", std::move(hold_args));
        if (!held) co_return fail(held.error());
        // The last expiresAt seen is kept across passes for the still-waiting message; a reply
        // without it keeps the earlier value.
        if (auto expires = util::as_i64(util::field(*held, "expiresAt"))) expires_at = expires;

        // In a turn that Quillmere itself started, the wait is held and the command exits 14 at
        // once instead of waiting in the background.
        if (util::env_var("QUILLMERE_RESUME_TURN")) {
            print_out(fmt::format("[Quillmere] This turn was started by Quillmere (it resumed this session for an "
                                  "event), so there is nothing to run in the background: the wait {} goes on, and "
                                  "Quillmere resumes this session again when it comes.\n",
                                  id));
            co_return 14;
        }

        // The deadline stays fixed from the start, so a reconnect doesn't lengthen the whole wait;
        // what is left, never negative, becomes a steady-clock point for until_deadline.
        const std::int64_t remaining = std::max<std::int64_t>(deadline - static_cast<std::int64_t>(util::now_ms()), 0);
        const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(remaining);
        std::optional<util::Result<util::Json>> reply =
            co_await util::until_deadline(give_up_at, local::call_raw(*conn, "wait", wait));

        // An empty reply means the deadline came first; a reply holding an error means the call
        // itself failed.
        if (reply) {
            if (*reply) co_return finish_wait(**reply);
            // The connection was lost (the resident restarted, say): hold the wait again.
            co_await util::sleep_ms(500);
            continue;
        }
        const std::string until = expires_at ? ", until " + util::format_time(*expires_at) : "";
        // The command names the same id and team and, only when --for was given, the same minutes,
        // so running it again continues this wait with the same limit.
        const std::string command =
            fmt::format("{} wait {}{}{}", util::program_command(), util::shell_quote(id), team_suffix(space),
                        for_given ? " --for " + util::decimal_text(minutes) : "");
        print_out(fmt::format("[Quillmere] Still waiting: nothing yet after {} minutes (wait {}{}). This command stops "
                              "by itself before Claude Code's limit for background commands; the wait goes on at "
                              "Quillmere and nothing that comes meanwhile is lost. Run this again as a background "
                              "command:\n{}\n",
                              util::decimal_text(minutes), id, until, command));
        // 14 means still waiting: the wait goes on at the resident.
        co_return 14;
    }
}

Command subscribe_command(const ParsedArgs& args) {
    const std::string space = team(args.options);
    if (args.positional.empty()) {
        print_err("Say what to subscribe to, e.g. type=workflow_run branch=main conclusion=failure\n");
        co_return 2;
    }
    // The id goes to standard output on its own line; a failure prints its text on standard error
    // and exits with NotMade's code.
    std::expected<std::string, NotMade> made = co_await wait_or_subscribe(space, "subscribe", "auto", args);
    if (!made) {
        print_err(made.error().text + "\n");
        co_return made.error().code;
    }
    print_out(*made + "\n");
    co_return 0;
}

}  // namespace main
