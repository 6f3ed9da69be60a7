/*
 * Runs the ensure-resident command: up to four attempts to find, judge, replace or start a
 * resident on the data folder's socket. Each attempt connects and says "hello". It keeps the
 * resident (printing its reply) or refuses (printing why). Otherwise it asks the resident to stop,
 * waits for the socket to go quiet and counts it in "replaced". When nothing listens it starts a
 * resident and waits for it before the next attempt.
 */
#include "local/ensure.h"

#include <string>

#include <fmt/format.h>

#include "local/client.h"
#include "util/build_config.h"
#include "util/env.h"
#include "util/print.h"
#include "util/records.h"
#include "util/tasks.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using util::Json;

namespace local {

namespace {

// One more than connect_or_start, leaving room for a replacement followed by a start.
constexpr int tries = 4;
constexpr int gone_checks = 100;
constexpr std::int64_t gone_check_ms = 50;

// "version", "pid", "exe" and "stale" of the first resident that answered.
Json describe(const Json& hello) {
    Json was = Json::object();
    // field_or_null makes missing keys show as null rather than being left out.
    for (const char* key : {"version", "pid", "exe", "stale"}) was[key] = util::field_or_null(hello, key);
    return was;
}

// The resident is this very program, unchanged since it started.
bool exactly_this_program(const Json& hello) {
    // A resident counts as exact only when this program knows its own stamp and the resident's
    // "binary" matches it. Without a stamp, no resident counts as exact.
    const util::ExeInfo self = util::exe_info();
    return util::as_str(util::field(hello, "version")) == util::build::version &&
           util::as_u64(util::field(hello, "protocol")) == 2u && !util::json_true(hello, "stale") &&
           util::as_str(util::field(hello, "exe")) == self.path && self.stamp.has_value() &&
           util::as_str(util::field(hello, "binary")) == self.stamp;
}

int print_kept(Json hello, int replaced, Json was) {
    util::set_key(hello, "replaced", replaced);
    util::set_key(hello, "was", std::move(was));
    util::print_out(util::dump(hello) + "\n");
    return 0;
}

int print_failure(const std::string& text) {
    util::print_err(text + "\n");
    return 1;
}

// Waits up to 100 × 50 ms for the socket to stop taking connections.
asio::awaitable<void> wait_until_gone(const fs::path& socket) {
    for (int check = 0; check < gone_checks; ++check) {
        co_await util::sleep_ms(gone_check_ms);
        if (!can_connect(socket)) co_return;
    }
}

}  // namespace

asio::awaitable<int> ensure_resident(bool exact) {
    const fs::path socket = util::socket_path();
    const std::string stop_reason = exact ? "the app's own resident replaces it" : "another version";
    int replaced = 0;
    Json was;
    for (int attempt = 1; attempt <= tries; ++attempt) {
        if (auto conn = co_await connect(socket)) {
            auto hello = co_await call(*conn, "hello", hello_args());
            if (hello) {
                // Set once, so "was" always describes the first resident that answered, even after
                // replacements.
                if (was.is_null()) was = describe(*hello);
                const bool kept = exact ? exactly_this_program(*hello) : resident_current(*hello);
                if (kept) co_return print_kept(std::move(*hello), replaced, std::move(was));
                const ThisProgram self = this_program();
                const ResidentVerdict verdict = resident_verdict(self, *hello);
                if (verdict.kind == ResidentVerdict::Kind::Keep) {
                    if (!exact) co_return print_kept(std::move(*hello), replaced, std::move(was));
                    // A Keep verdict always comes with an objection, so replace_refusal's text is
                    // not empty here.
                    co_return print_failure(fmt::format("{} — `ensure-resident --exact` leaves it running.",
                                                        replace_refusal(self, *hello).value_or("")));
                }
                if (verdict.kind == ResidentVerdict::Kind::Refuse) co_return print_failure(verdict.refusal);
                Json why = {{"why", stop_reason}};
                co_await call(*conn, "stop", std::move(why));
                boost::system::error_code ignored;
                // Closes this end before waiting, so the wait's probes are the only connections
                // this program still makes.
                conn->stream.socket.close(ignored);
                ++replaced;
                // Whether it went is not checked; the can_connect below decides whether to start
                // one.
                co_await wait_until_gone(socket);
            }
        }
        // Some resident may listen already (one the service manager restarted, say).
        if (can_connect(socket)) continue;
        // Reached too when connect or "hello" failed and nothing takes a connection any more.
        auto started = start_resident();
        if (!started) co_return print_failure(started.error());
        co_await wait_until_listening(socket);
    }
    // All four attempts ended with no resident kept.
    co_return print_failure(std::string(could_not_start));
}

}  // namespace local
