// quillmere stop, pause and resume, courier, test, cancel and types.

#include <chrono>
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "local/client.h"
#include "local/request.h"
#include "local/wire.h"
#include "main/commands.h"
#include "util/addresses.h"
#include "util/build_config.h"
#include "util/env.h"
#include "util/http.h"
#include "util/tasks.h"
#include "util/text.h"

namespace main {
namespace {


// The reply's "body" (null when missing) and "status" (0 when not a number).
struct ServiceAnswer {
    // Zero also stands for "no status". A reply that lacks one therefore fails every exact check
    // below, such as == 201 or == 200, and goes down the error path.
    std::uint64_t status = 0;
    util::Json body;
};

// The body is copied out of the reply, so the answer stays valid on its own. A missing or
// non-numeric "status" becomes 0, which no caller treats as success.
ServiceAnswer service_answer(const util::Json& reply) {
    const util::Json* body = util::field(reply, "body");
    return {util::as_u64(util::field(reply, "status")).value_or(0), body ? *body : util::Json()};
}

// The arguments of op "api" for the space.
util::Json api_args(const std::string& space, std::string_view method, std::string path,
                    std::optional<util::Json> body = std::nullopt) {
    // When no body is given, the args carry no "body" member at all, rather than a null one. This
    // is how the DELETE and GET calls below are built.
    util::Json args = util::Json::object();
    args["team"] = space;
    args["method"] = std::string(method);
    args["path"] = std::move(path);
    if (body) args["body"] = std::move(*body);
    return args;
}

// The body's "message" when it is text, else its "error" when that is text.
std::optional<std::string> refusal_text(const util::Json& body) {
    if (auto message = util::as_str(util::field(body, "message"))) return message;
    // A "message" that is present but is not text (a number, an object) ends the search with none.
    // "error" is consulted only when "message" is missing entirely.
    if (util::field(body, "message")) return std::nullopt;
    return util::as_str(util::field(body, "error"));
}

}  // namespace

Command stop_command(const ParsedArgs&) {
    // With no resident answering, there is nothing to stop, and that counts as success with exit
    // 0, not as a failed request.
    if (!local::probe()) {
        print_out("The Quillmere process isn't running.\n");
        co_return 0;
    }
    // A build that is not a release never stops a release resident.
    const local::ThisProgram self = local::this_program();
    // Only a non-release build asks the resident for its build. A release build goes straight to
    // the stop.
    if (self.build != "release") {
        util::Result<local::LocalConn> conn = co_await local::connect(util::socket_path());
        if (conn) {
            const util::Result<util::Json> hello = co_await local::call(*conn, "hello", local::hello_args());
            if (hello) {
                const auto build = util::as_str(util::field(*hello, "build"));
                // A hello without a text "build" is treated like a release resident, so it is
                // refused too. A failed connect or hello skips the check and falls through to the
                // stop request.
                if (!build || *build == "release") {
                    co_return fail(local::replace_refusal(self, *hello).value_or(""));
                }
            }
        }
    }
    // The stop is sent through local::request, separately from the connection opened above for
    // hello.
    const util::Result<util::Json> reply = co_await local::request("stop", util::Json::object());
    if (!reply) co_return fail(reply.error());
    print_out("Stopped the Quillmere process.\n");
    co_return 0;
}

// Turns one of the resident's switches: op `op` with `key` set to `on` and
// "by" naming the command, then `done` printed.
Command set_switch(std::string op, std::string key, bool on, std::string by, std::string done) {
    // Parameters are taken by value because a coroutine keeps them in its frame across the
    // co_await below. For example, pause_command(true) sends op "pause" with {"paused": true,
    // "by": "quillmere pause"}.
    util::Json args = util::Json::object();
    args[key] = on;
    args["by"] = std::move(by);
    const util::Result<util::Json> reply = co_await local::request(op, std::move(args));
    if (!reply) co_return fail(reply.error());
    print_out(done);
    co_return 0;
}

Command pause_command(bool paused) {
    // Pause and resume share op "pause" and key "paused", differing only in the value and the
    // printed text.
    return set_switch("pause", "paused", paused, "quillmere pause",
                      paused ? "Wakes are paused on this computer: deliveries are still received and kept, nothing "
                               "is handed to a session until `quillmere resume`.\n"
                             : "Wakes resumed on this computer.\n");
}

Command courier_command(const ParsedArgs& args) {
    // Only the first positional word is read, and any further words are ignored. No word at all
    // becomes "" and fails the check below with exit 2.
    const std::string word = args.positional.empty() ? "" : args.positional.front();
    if (word != "on" && word != "off") {
        print_err("Usage: quillmere courier on | off\n");
        co_return 2;
    }
    const bool on = word == "on";
    const char* done =
        on ? "Delivering into open Claude Code sessions: on. A wake for an open session goes in through a "
             "courier — a tiny `claude -p` (Haiku) sending it with Claude Code's session messages: one small "
             "model call on your Claude plan per wake.\n"
           : "Delivering into open Claude Code sessions: off. An open session gets its wakes from its own "
             "`quillmere wait`, the Stop hook or the next prompt; no model call is made for it.\n";
    Command turn = set_switch("courier", "on", on, "quillmere courier", done);
    const int code = co_await std::move(turn);
    co_return code;
}

Command test_command(const ParsedArgs& args) {
    const std::string space = team(args.options);
    std::uint64_t delay = 0;
    if (const auto in = opt(args.options, "--in")) {
        const auto seconds = option_as_u64(in);
        // --in must parse as a whole number of seconds, from 0 to 600. An absent --in leaves delay
        // at 0, so the event is sent at once with no notice.
        if (!seconds || *seconds > 600) {
            print_err("--in is seconds from now, at most 600.\n");
            co_return 2;
        }
        delay = *seconds;
    }
    std::optional<std::string> note;
    if (const auto given = opt(args.options, "--note")) {
        // A --note made only of blanks counts as no note and is sent as null. The 100 limit counts
        // characters of the trimmed text, not bytes.
        if (std::string trimmed = util::trim(*given); !trimmed.empty()) note = std::move(trimmed);
    }
    if (note && util::char_count(*note) > 100) {
        print_err("--note is one line of at most 100 characters.\n");
        co_return 2;
    }
    const std::string label = space_label(space);
    if (delay > 0) {
        print_err(fmt::format("Sending a test event to {} in {} s …\n", label, delay));
        // The wait happens in this process before anything is asked of the resident. For example,
        // --in 5 sleeps 5000 ms first.
        co_await util::sleep_ms(static_cast<std::int64_t>(delay) * 1000);
    }
    util::Json body = util::Json::object();
    body["note"] = note ? util::Json(*note) : util::Json();
    body["via"] = "quillmere";
    util::Json request = api_args(space, "POST", "/test", std::move(body));
    const util::Result<util::Json> reply = co_await local::request("api", std::move(request));
    if (!reply) co_return fail(reply.error());
    const ServiceAnswer answer = service_answer(*reply);
    // 201 is the only success. The line is filled from the body's /event/id and "words", each
    // empty when missing.
    if (answer.status == 201) {
        print_out(fmt::format("Test event sent to {} ({}). {}\n", label,
                              util::as_str(util::pointer(answer.body, "/event/id")).value_or(""),
                              util::json_str(answer.body, "words")));
        co_return 0;
    }
    // Only a 404 whose "error" is "not_found" is read as a service without test events. Any other
    // 404 falls through to the refusal text.
    if (answer.status == 404 && util::json_str(answer.body, "error") == "not_found") {
        print_err("Quillmere's service doesn't take test events yet (it is older than 0.6.8).\n");
        co_return 1;
    }
    co_return fail(refusal_text(answer.body).value_or("The service refused it."));
}

Command cancel_command(const ParsedArgs& args) {
    const std::string space = team(args.options);
    const std::string id = args.positional.empty() ? "" : args.positional.front();
    // A missing id, or one that is_wait_id rejects, is a usage error with exit 2, before any
    // request is made.
    if (!is_wait_id(id)) {
        print_err("quillmere cancel <wait or subscription id> [--team <…>]\n");
        co_return 2;
    }
    util::Json request = api_args(space, "DELETE", "/subscriptions/" + id);
    const util::Result<util::Json> reply = co_await local::request("api", std::move(request));
    if (!reply) co_return fail(reply.error());
    // Any status but 200 is reported as no such wait or subscription, with exit 1. This includes 0
    // for a reply without one. Transport failures were already handled by fail just above.
    if (service_answer(*reply).status != 200) {
        print_err(fmt::format("No wait or subscription {} of yours in {}.\n", id, space_label(space)));
        co_return 1;
    }
    print_out(fmt::format("Cancelled {}.\n", id));
    co_return 0;
}

Command types_command(const ParsedArgs& args) {
    std::string query;
    // The platform word is form-encoded to sit in a query string. Without it, the catalog is
    // unfiltered.
    if (!args.positional.empty()) query = "platform=" + util::form_encode(args.positional.front());
    std::optional<std::string> space = opt(args.options, "--team");
    // --team wins over QUILLMERE_TEAM. With neither, the catalog is read straight from the
    // service, without the resident.
    if (!space) space = util::env_var("QUILLMERE_TEAM");

    ServiceAnswer answer;
    if (space) {
        util::Json request = api_args(*space, "GET", query.empty() ? "/catalog" : "/catalog?" + query);
        const util::Result<util::Json> reply = co_await local::request("api", std::move(request));
        if (!reply) co_return fail(reply.error());
        answer = service_answer(*reply);
    } else {
        util::HttpRequest request;
        // The direct call always asks for format=text and appends any filter with "&", giving for
        // example /v1/catalog?format=text&platform=x.
        request.url = util::service_url() + "/v1/catalog?format=text" + (query.empty() ? "" : "&" + query);
        request.time_limit = std::chrono::seconds(30);
        const util::Result<util::HttpResponse> response = co_await util::http_client().send(std::move(request));
        if (!response) co_return fail("Quillmere's service couldn't be reached: " + response.error());
        answer.status = response->status;
        // A body that is not JSON becomes null. The status still decides, and a failure then
        // prints the default message.
        answer.body = util::parse_json(response->body).value_or(util::Json());
    }
    if (answer.status != 200) {
        print_err(util::as_str(util::field(answer.body, "message")).value_or("The catalog couldn't be read.") + "\n");
        co_return 1;
    }
    if (flag(args.options, "--json")) {
        // --json prints the whole answer minus "text", the member the plain form prints alone. A
        // body that is not an object is printed as it is.
        if (answer.body.is_object()) answer.body.erase("text");
        print_out(util::dump_pretty(answer.body) + "\n");
    } else {
        print_out(util::json_str(answer.body, "text") + "\n");
    }
    co_return 0;
}

}  // namespace main
