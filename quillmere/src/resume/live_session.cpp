/*
 * Turns one finished `claude agents --json` run into a LiveSession. A run that failed, timed out,
 * exited non-zero, or printed something other than a JSON array becomes Unknown, with a sentence
 * saying why. Otherwise the array is scanned for object entries whose sessionId matches, skipping
 * any whose pid is in the ignore list. The first remaining entry is reported as Open, with its
 * status, pid and the address chosen by address_of; if none remains, the result is Closed.
 */
#include "resume/live_session.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "resume/transcripts.h"
#include "util/text.h"

using util::Json;

namespace resume {

namespace {

LiveSession unknown(std::string message) { return LiveSession{LiveSession::Unknown{std::move(message)}}; }

// A non-negative whole number; none for anything else.
std::optional<std::int64_t> pid_of(const Json& entry) {
    // Negative values are dropped so they never match an ignored id or reach a pid_t cast.
    const auto pid = util::as_i64(util::field(entry, "pid"));
    if (!pid || *pid < 0) return std::nullopt;
    return pid;
}

bool ignored(const std::optional<std::int64_t>& pid, const std::vector<std::uint32_t>& ignore) {
    // An entry without a pid is never ignored. Each id is widened to int64 so the comparison
    // cannot wrap.
    return pid && std::ranges::any_of(ignore, [&](std::uint32_t id) { return static_cast<std::int64_t>(id) == *pid; });
}

// A unique non-empty name, else the session's socket when its process is
// known and the socket is found, else none.
std::optional<std::string> address_of(const Json& listing, const Json& entry, const std::optional<std::int64_t>& pid) {
    const std::string name = util::json_str(entry, "name");
    // A name is only used when exactly one entry in the whole listing carries it. For example, two
    // sessions both named "build" fall through to the socket.
    if (!name.empty() && count_named(listing, name) == 1) return name;
    // The upper bound is checked before the cast so a large listed pid cannot wrap into another
    // process's id.
    if (!pid || *pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
    const auto socket = session_socket(static_cast<pid_t>(*pid));
    if (!socket) return std::nullopt;
    return session_address(*socket);
}

}  // namespace

std::size_t count_named(const Json& elements, std::string_view name) {
    // A non-array gives zero and non-object elements are skipped, so a malformed listing simply
    // counts nothing.
    if (!elements.is_array()) return 0;
    return static_cast<std::size_t>(std::ranges::count_if(elements, [&](const Json& element) {
        return element.is_object() && util::as_str(util::field(element, "name")) == name;
    }));
}

LiveSession judge_listing(const util::Result<ChildOutput>& run, std::string_view session,
                          const std::vector<std::uint32_t>& ignore) {
    if (!run) return unknown(fmt::format("`claude agents --json` failed: {}", run.error()));
    if (run->timed_out) return unknown("`claude agents --json` took too long");
    if (run->exit_code != 0) {
        return unknown(fmt::format("`claude agents --json` exited with {}: {}", exit_code_text(run->exit_code),
                                   first_error_line(run->stderr)));
    }
    const auto listing = util::parse_json(util::trim(run->stdout));
    if (!listing) return unknown("`claude agents --json` said something that isn't JSON");
    if (!listing->is_array()) return unknown("`claude agents --json` isn't a list");

    for (const Json& entry : *listing) {
        // Matching is exact on sessionId. Because several entries can share an id, the loop
        // continues past ignored ones.
        if (!entry.is_object() || util::as_str(util::field(entry, "sessionId")) != session) continue;
        const auto pid = pid_of(entry);
        if (ignored(pid, ignore)) continue;
        LiveSession::Open open;
        // A missing or non-text status reads as "open".
        open.status = util::as_str(util::field(entry, "status")).value_or("open");
        open.address = address_of(*listing, entry, pid);
        open.pid = pid;
        return LiveSession{std::move(open)};
    }
    // This is also reached for an empty listing, or when every matching entry belonged to an
    // ignored process.
    return LiveSession{LiveSession::Closed{}};
}

}  // namespace resume
