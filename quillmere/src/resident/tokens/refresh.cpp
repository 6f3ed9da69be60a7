/*
 * Gives a space's access token, refreshing it at the space's authorization server when the cached
 * one is stale or a refresh is forced. refresh_token checks the cache, takes the space's refresh
 * lock and checks again, picks the refresh token to send (an unsaved rotated one first, else the
 * store's), discovers the server's metadata and posts the refresh. The answer then ends the
 * connection, counts as a passing failure, or is kept by keep_refreshed. Per-space state lives in
 * each Link of state.links: the cached token and its expiry, failure counts, the last forced
 * refresh, and any rotated refresh token the store refused together with what the store still
 * holds. While such a token stays unsaved, a detached task writes it again on a timer under the
 * same lock, and last_try_unsaved_refresh_tokens gives each one a final try.
 */
#include "resident/tokens/refresh.h"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "oauth/auth_server.h"
#include "resident/state/messages.h"
#include "resident/state/state.h"
#include "resident/tokens/cached_token.h"
#include "resident/tokens/end_connection.h"
#include "resident/tokens/refresh_lock.h"
#include "resident/tokens/store_notes.h"
#include "resident/tokens/token_store.h"
#include "util/addresses.h"
#include "util/env.h"
#include "util/http.h"
#include "util/log.h"
#include "util/tasks.h"

namespace resident {

namespace {

// All in milliseconds except as noted: the minimum gap between forced refreshes of a space, how
// long before expiry an old token stops serving, the lifetime in seconds when an answer has no
// expires_in, the HTTP time limit, and the interval between rewrites of an unsaved token.
constexpr std::int64_t kForcedRefreshGapMs = 60'000;
constexpr std::int64_t kOldTokenGraceMs = 2000;
constexpr std::int64_t kDefaultExpiresIn = 600;
constexpr auto kRefreshLimit = std::chrono::seconds(30);
constexpr std::int64_t kRewriteEveryMs = 30'000;
constexpr std::string_view kUnreadable = "Quillmere can't read the keychain — restart Quillmere";

std::int64_t now() { return static_cast<std::int64_t>(util::now_ms()); }

void set_last_error(ResidentState& state, const std::string& space, const std::string& text) {
    state.links.with([&](Links& links) { links[space].last_error = text; });
}

// A forced refresh is granted once a minute per space; true when this one may go.
bool claim_forced_refresh(ResidentState& state, const std::string& space) {
    const std::int64_t at = now();
    return state.links.with([&](Links& links) {
        Link& link = links[space];
        // Zero means the space was never forced. Example: a forced refresh at 10 000 ms, then
        // another at 50 000: the gap is 40 000, below 60 000, so the second is refused; a third at
        // 70 000 goes.
        if (link.last_forced_refresh != 0 && at - link.last_forced_refresh < kForcedRefreshGapMs) return false;
        link.last_forced_refresh = at;
        return true;
    });
}

// Records a failure that ends nothing; logs the first of a run. The old token
// serves until 2 s before it expires.
util::Result<std::string> passing_failure(ResidentState& state, const std::string& space, const std::string& text) {
    const std::int64_t at = now();
    auto [first, old] = state.links.with([&](Links& links) {
        Link& link = links[space];
        link.last_error = text;
        // The post-increment makes only the first failure of a run true; keep_refreshed resets the
        // count to zero, so the first failure after a success is logged again.
        bool first_of_run = link.failed_refreshes++ == 0;
        std::optional<std::string> still_good;
        // Example: valid_until 100 000 and now 97 000 gives 99 000 < 100 000, so the old token
        // still serves; at 98 500 it no longer does, and the caller gets the failure text.
        if (link.token && at + kOldTokenGraceMs < link.valid_until) still_good = link.token;
        return std::pair(first_of_run, still_good);
    });
    if (first) util::log_line(space, fmt::format("refresh failed for now: {}", text));
    if (old) return *old;
    return util::fail(text);
}

// replaced records what the store held when the first unsaved rotation happened, so settle_unsaved
// can tell whether the store has been written since.
struct Unsaved {
    std::optional<std::string> token;     // the rotated token the store refused
    std::optional<std::string> replaced;  // what the store still holds instead
};

Unsaved unsaved_of(ResidentState& state, const std::string& space) {
    return state.links.with([&](Links& links) {
        Link& link = links[space];
        return Unsaved{link.unsaved_refresh_token, link.replaced_refresh_token};
    });
}

void forget_unsaved(ResidentState& state, const std::string& space) {
    state.links.with([&](Links& links) {
        Link& link = links[space];
        link.unsaved_refresh_token.reset();
        link.replaced_refresh_token.reset();
    });
}

// A rotated refresh token the store refused earlier is written again; it is
// forgotten when the store meanwhile holds another token (a new sign-in).
// Gives the token to refresh with when one was unsaved. The caller holds the
// space's refresh lock.
Task<std::optional<std::string>> settle_unsaved(std::shared_ptr<ResidentState> state, std::string space,
                                                std::string key) {
    Unsaved unsaved = unsaved_of(*state, space);
    if (!unsaved.token) co_return std::nullopt;
    auto stored = co_await read_token(state->store, key);
    // The store holds a token other than the recorded one, so a new sign-in has written it and the
    // unsaved token belongs to the older grant. A read error or an empty store falls through to
    // the write.
    if (stored && *stored && *stored != unsaved.replaced) {
        forget_unsaved(*state, space);
        co_return std::nullopt;
    }
    // The unsaved token is returned whether this write works or not, so the refresh sends the
    // latest rotated token rather than the store's older one.
    auto written = co_await write_token(state->store, key, *unsaved.token);
    if (written) {
        forget_unsaved(*state, space);
        util::log_line(space, "the new refresh token is kept now");
        clear_keychain_notices(*state, space);
    }
    co_return unsaved.token;
}

// The refresh token to send: an unsaved rotated one, else the store's.
// Failures here are lasting ones (no passing failure).
Task<util::Result<std::string>> refresh_token_to_send(std::shared_ptr<ResidentState> state, std::string space,
                                                      std::string key, util::Json grant) {
    auto unsaved = co_await settle_unsaved(state, space, key);
    if (unsaved) co_return *unsaved;
    auto stored = co_await read_token(state->store, key);
    // A store that cannot be read adds an attention note and a link error and fails; nothing is
    // ended.
    if (!stored) {
        note_store_unreadable(*state, space, stored.error());
        set_last_error(*state, space, std::string(kUnreadable));
        co_return util::fail(fmt::format("{} ({}).", kUnreadable, stored.error()));
    }
    // No token is stored. If the grant names the current store, the token is gone and the
    // connection ends. Otherwise the grant was kept under another kind of store, which is noted as
    // a mismatch without ending anything.
    if (!*stored) {
        const std::string grant_store = store_of(grant);
        if (grant_store == state->store->name()) {
            std::string why = "its token is missing from the token store";
            co_await end_connection(state, space, std::move(why));
            co_return util::fail(fmt::format("Not signed in to {} (no token on this computer).", space));
        }
        const std::string mismatch = store_mismatch(grant_store, state->store->name());
        note_store_mismatch(*state, space, mismatch);
        set_last_error(*state, space, mismatch);
        co_return util::fail(fmt::format("{}.", mismatch));
    }
    // A token was found, so the space's earlier keychain notes no longer apply.
    clear_keychain_notices(*state, space);
    co_return **stored;
}

std::int64_t valid_until_of(const util::Json& body, std::int64_t at) {
    // expires_in is in seconds, 600 when absent. It is clamped to plus or minus max/2000 so that
    // multiplying by 1000 and adding the time cannot overflow. Example: 3600 at 1 000 000 ms gives
    // 4 600 000.
    std::int64_t seconds = util::as_i64(util::field(body, "expires_in")).value_or(kDefaultExpiresIn);
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max() / 2000;
    return at + std::clamp(seconds, -most, most) * 1000;
}

// Keeps a refresh that worked: the rotated refresh token in the store (or in
// memory while the store refuses it, written again every 30 s), the access
// token in the link, the new token on a live connection, the space's name in
// its grant.
std::string keep_refreshed(ResidentState& state, const std::string& space, const util::Result<void>& written,
                           const std::string& sent, const util::Json& body, std::string access, std::string rotated) {
    const std::int64_t valid_until = valid_until_of(body, now());
    if (!written) util::log_line(space, fmt::format("could not keep the new refresh token: {}", written.error()));
    const std::int64_t at = now();
    auto count = state.links.with([&](Links& links) {
        Link& link = links[space];
        if (written) {
            link.unsaved_refresh_token.reset();
            link.replaced_refresh_token.reset();
        } else {
            // The store still holds what it held before this refresh.
            if (!link.unsaved_refresh_token) link.replaced_refresh_token = sent;
            link.unsaved_refresh_token = rotated;
        }
        link.token = access;
        link.valid_until = valid_until;
        link.obtained_at = at;
        link.refreshes += 1;
        link.last_error.reset();
        link.failed_refreshes = 0;
        // A live connection gets the new access token at once.
        if (link.outgoing) link.outgoing->send(OutgoingMessage::of_json(auth_message(access)));
        return link.refreshes;
    });
    if (!written) note_store_unreadable(state, space, written.error());
    // The server's team_name renames the grant, but only while the grant still exists as an
    // object.
    if (auto name = util::as_str(util::field(body, "team_name"))) {
        state.with_state([&](PersistedState& p) {
            if (util::is_object(util::field(p.grants, space))) util::set_key(p.grants[space], "name", *name);
        });
    }
    util::log_line(space, fmt::format("token refreshed (#{}, valid until {})", count, util::format_time(valid_until)));
    changed(state);
    return access;
}

// A form-encoded refresh_token grant posted to the discovered token endpoint, with the client id
// and resource taken from the grant.
util::HttpRequest refresh_request(const util::Json& metadata, const util::Json& grant, const std::string& refresh) {
    util::HttpRequest request;
    request.method = "POST";
    request.url = util::json_str(metadata, "token_endpoint");
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.body = util::query_string({{"grant_type", "refresh_token"},
                                       {"refresh_token", refresh},
                                       {"client_id", util::json_str(grant, "clientId")},
                                       {"resource", util::json_str(grant, "resource")}});
    request.time_limit = kRefreshLimit;
    return request;
}

}  // namespace

// The check before the lock avoids waiting behind a refresh that is already running; the check
// after it picks up a token that refresh has just obtained. A forced call refused by
// claim_forced_refresh continues as unforced, so it may be answered from the cache.
Task<util::Result<std::string>> refresh_token(std::shared_ptr<ResidentState> state, std::string space, bool force) {
    if (!force) {
        if (auto cached = cached_access_token(space, *state)) co_return *cached;
    }
    auto lock = refresh_lock(*state, space);
    auto guard = co_await lock->lock();
    if (force && !claim_forced_refresh(*state, space)) force = false;
    if (!force) {
        if (auto cached = cached_access_token(space, *state)) co_return *cached;
    }

    auto grant = grant_of(*state, space);
    if (!grant) co_return util::fail(fmt::format("Not signed in to {}.", space));
    // A grant marked "ended" fails with its stored reason without contacting the server.
    if (auto ended = util::as_str(util::field(*grant, "ended"))) {
        co_return util::fail(fmt::format("The connection to {} ended: {}", space, *ended));
    }
    const std::string site = space_site(*state, space);
    const std::string key = util::service_label(site, space);
    auto refresh = co_await refresh_token_to_send(state, space, key, *grant);
    if (!refresh) co_return util::fail(refresh.error());

    auto metadata = co_await oauth::discover(site);
    // Failed discovery and an unreachable server are passing failures: the old token may still
    // serve.
    if (!metadata) co_return passing_failure(*state, space, metadata.error());
    auto answer = co_await util::http_client().send(refresh_request(*metadata, *grant, *refresh));
    if (!answer) co_return passing_failure(*state, space, fmt::format("{} cannot be reached.", util::site_host()));

    util::Json body = util::parse_json(answer->body).value_or(util::Json(nullptr));
    // A 400 with invalid_grant is the only answer that ends the connection. When the server gives
    // no description, a fixed reason is used.
    if (answer->status == 400 && util::json_str(body, "error") == "invalid_grant") {
        std::string reason = util::json_str(body, "error_description");
        if (reason.empty()) {
            reason = fmt::format("the connection was disconnected on {}, or went unused for 30 days", util::site_host());
        }
        co_await end_connection(state, space, reason);
        co_return util::fail(fmt::format("The connection to {} ended: {}", space, reason));
    }
    auto access = util::as_str(util::field(body, "access_token"));
    auto rotated = util::as_str(util::field(body, "refresh_token"));
    // Any other non-2xx status, or an answer missing either token, is a passing failure.
    if (answer->status < 200 || answer->status > 299 || !access || !rotated) {
        co_return passing_failure(
            *state, space, fmt::format("{} did not refresh the token ({}).", util::site_host(), answer->status));
    }
    // The answer is kept even if the store refuses the rotated token, so the new access token is
    // used either way; the keeper task then retries the write.
    auto written = co_await write_token(state->store, key, *rotated);
    std::string kept = keep_refreshed(*state, space, written, *refresh, body, std::move(*access), std::move(*rotated));
    if (!written) start_keeping_refresh_token(state, space);
    co_return kept;
}

namespace {

// Whether the space's rewriting task may end: nothing is left unsaved. The
// task's mark is cleared in the same step, so a new failure starts a new task.
bool done_rewriting(ResidentState& state, const std::string& space) {
    // Checking and clearing the mark in one locked step means start_keeping_refresh_token cannot
    // find the mark still set after this loop has decided to stop.
    return state.links.with([&](Links& links) {
        Link& link = links[space];
        if (link.unsaved_refresh_token) return false;
        link.rewriting_refresh_token = false;
        return true;
    });
}

Task<void> keep_refresh_token(std::shared_ptr<ResidentState> state, std::string space) {
    // QUILLMERE_TOKEN_RETRY_MS overrides the interval.
    const std::int64_t every = util::env_ms("QUILLMERE_TOKEN_RETRY_MS", kRewriteEveryMs);
    for (;;) {
        // Sleeps first, so the first retry comes one interval after the failed write.
        co_await util::sleep_ms(every);
        if (done_rewriting(*state, space)) co_return;
        co_await retry_unsaved_refresh_token(state, space);
    }
}

}  // namespace

void start_keeping_refresh_token(std::shared_ptr<ResidentState> state, std::string space) {
    // Without an executor no task is spawned; the token stays in memory until some other retry.
    if (!state->executor) return;
    const bool start = state->links.with([&](Links& links) {
        Link& link = links[space];
        // std::exchange sets the mark and returns its old value, so only the call that turns it
        // from false to true spawns a task.
        return !std::exchange(link.rewriting_refresh_token, true);
    });
    if (!start) return;
    auto executor = state->executor;
    util::spawn_detached(executor, "the refresh token keeper of " + space, keep_refresh_token(std::move(state), space));
}

Task<void> last_try_unsaved_refresh_tokens(std::shared_ptr<ResidentState> state) {
    // Spaces are collected under the links lock and retried one at a time outside it, because each
    // retry awaits the space's refresh lock.
    const auto spaces = state->links.with([](Links& links) {
        std::vector<std::string> unsaved;
        for (const auto& [space, link] : links)
            if (link.unsaved_refresh_token) unsaved.push_back(space);
        return unsaved;
    });
    for (const auto& space : spaces) co_await retry_unsaved_refresh_token(state, space);
}

Task<void> retry_unsaved_refresh_token(std::shared_ptr<ResidentState> state, std::string space) {
    auto lock = refresh_lock(*state, space);
    auto guard = co_await lock->lock();
    // The same key as refresh_token computes, so the rewrite lands on the item the refresh reads.
    std::string key = util::service_label(space_site(*state, space), space);
    co_await settle_unsaved(state, space, std::move(key));
}

}  // namespace resident
