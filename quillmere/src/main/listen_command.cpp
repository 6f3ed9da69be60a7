// quillmere listen --exec: runs a shell command once per wake that the
// resident hands this connection, then tells the resident how it went.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "local/client.h"
#include "local/wire.h"
#include "main/commands.h"
#include "main/wait.h"
#include "util/blocking.h"
#include "util/encoding.h"
#include "util/identity.h"
#include "util/platform.h"
#include "util/records.h"
#include "util/tasks.h"
#include "util/text.h"
#include "wake/event_text.h"

namespace main {
namespace {

using util::Json;
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// How long a lost connection waits before it is made again.
constexpr std::int64_t reconnect_ms = 500;

std::string made_up_session() { return "listen-" + util::base64url(util::random_bytes(6)); }

std::string text_of(const Json* object, std::string_view key) {
    return object ? util::json_str(*object, key) : std::string();
}

// The facts of the wake as the command's environment, in their order.
EnvPairs wake_env(const std::string& space, const Json& delivery) {
    const Json* event = wake::newest_event(delivery);
    const Json* subject = event ? util::field(*event, "subject") : nullptr;
    return {
        {"QUILLMERE_TEAM", space},
        {"QUILLMERE_DELIVERY", util::json_str(delivery, "id")},
        {"QUILLMERE_SUBSCRIPTION", util::json_str(delivery, "subscription")},
        {"QUILLMERE_KIND", util::json_str(delivery, "kind")},
        {"QUILLMERE_REASON", util::json_str(delivery, "reason")},
        {"QUILLMERE_SESSION", util::as_str(util::pointer(delivery, "/session/id")).value_or("")},
        {"QUILLMERE_EVENT_TYPE", text_of(event, "type")},
        {"QUILLMERE_SOURCE", text_of(event, "source")},
        {"QUILLMERE_FIELDS", subject ? util::dump(*subject) : "{}"},
        {"QUILLMERE_SUMMARY", wake::event_summary(delivery)},
    };
}

// Runs the command for one "delivery" line and waits for it; what went
// wrong, none when it exited with 0. Blocking.
std::optional<std::string> run_for_wake(const std::string& command, const std::string& space, const Json& line) {
    const Json* item = util::field(line, "item");
    const Json delivery = item ? *item : Json();
    const std::vector<std::string> args = {"-c", command};
    const util::Result<util::ChildExit> ran =
        util::run_feeding("/bin/sh", args, wake_env(space, delivery), util::json_str(line, "text"));
    if (!ran) {
        print_err(fmt::format("could not run {}: {}\n", command, ran.error()));
        return fmt::format("could not be started ({})", ran.error());
    }
    if (ran->exit_code == 0) return std::nullopt;
    const std::string status = ran->exit_code ? fmt::format("Some({})", *ran->exit_code) : "None";
    print_err(fmt::format("{}: exited with {} for {}\n", command, status, util::json_str(delivery, "id")));
    return ran->exit_code ? fmt::format("exited with {}", *ran->exit_code) : "was killed";
}

boost::asio::awaitable<std::optional<std::string>> run_on_pool(std::string command, std::string space, Json line) {
    auto job = [command = std::move(command), space = std::move(space), line = std::move(line)] {
        return run_for_wake(command, space, line);
    };
    std::optional<std::string> failure = co_await util::run_blocking(std::move(job));
    co_return failure;
}

}  // namespace

Command listen_command(const ParsedArgs& args) {
    const std::string space = team(args.options);
    const std::optional<std::string> command = opt(args.options, "--exec");
    if (!command) {
        print_err("Say what to run: --exec <command>\n");
        co_return 2;
    }
    const std::optional<std::uint64_t> limit = option_as_u64(opt(args.options, "--max"));
    std::optional<std::string> session = opt(args.options, "--session");

    std::vector<std::string> subs;
    if (!args.positional.empty()) {
        if (!session) session = made_up_session();
        ParsedArgs asked = args;
        asked.options.push_back({"--session", *session});
        if (!opt(args.options, "--agent")) asked.options.push_back({"--agent", "custom"});
        std::expected<std::string, NotMade> made = co_await wait_or_subscribe(space, "subscribe", "auto", asked);
        if (!made) {
            print_err(made.error().text + "\n");
            co_return made.error().code;
        }
        print_err(fmt::format("Subscribed ({}, session {}). Cancel it with: quillmere cancel {}{}\n", *made, *session,
                              util::shell_quote(*made), team_suffix(space)));
        subs.push_back(std::move(*made));
    }

    std::uint64_t handled = 0;
    for (;;) {
        util::Result<local::LocalConn> conn = co_await local::connect_or_start();
        if (!conn) co_return fail(conn.error());
        for (const std::string& sub : subs) {
            Json hold = Json::object();
            hold["team"] = space;
            hold["sub"] = sub;
            // A hold that fails changes nothing here: the listen still asks for the subscription's wakes.
            const util::Result<Json> held = co_await local::call(*conn, "hold", std::move(hold));
        }
        Json listen = Json::object();
        listen["team"] = space;
        listen["session"] = util::text_or_null(session);
        listen["subs"] = subs;
        // A resident that goes away before it answers (one that is stopping,
        // say) is a lost connection like any other; only a refusal ends here.
        const util::Result<Json> listening = co_await local::call_raw(*conn, "listen", std::move(listen));
        if (listening && !util::json_true(*listening, "ok")) {
            co_return fail(util::as_str(util::field(*listening, "message")).value_or(std::string(local::refused)));
        }
        while (listening) {
            const util::Result<Json> line = co_await local::read_reply(*conn);
            if (!line) break;
            if (util::json_str(*line, "event") != "delivery") continue;
            std::optional<std::string> failure = co_await run_on_pool(*command, space, *line);
            Json done = Json::object();
            done["item"] = util::as_str(util::pointer(*line, "/item/id")).value_or("");
            done["fail"] = util::text_or_null(failure);
            // No reply is awaited; a broken connection fails the next read.
            const util::Result<std::uint64_t> sent = co_await local::send(*conn, "done", std::move(done));
            ++handled;
            if (limit && handled >= *limit) co_return 0;
        }
        co_await util::sleep_ms(reconnect_ms);
    }
}

}  // namespace main
