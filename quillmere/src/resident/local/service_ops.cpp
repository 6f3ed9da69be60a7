/*
 * Implements four local ops: signing a space out, adopting a sign-in handed in by a request,
 * refreshing the offered spaces, and passing one checked call to the service's API. Each op gets
 * the shared resident state, the request's "team" text and the request, and answers with a JSON
 * object. The logout, adopt and api ops also hand back the SaveTicket of any save they start.
 * op_logout holds the space's refresh lock for its whole run: it revokes the refresh token at the
 * site, removes it from the token store, then drops the grant, the offered entry and the link's
 * token before it saves and signals a change. op_api runs api_request_problem before anything is
 * sent.
 */
#include "resident/local/service_ops.h"

#include <fmt/format.h>

#include "oauth/auth_server.h"
#include "resident/local/ops.h"
#include "resident/local/wait_ops.h"
#include "resident/service/pollers.h"
#include "resident/service/service_request.h"
#include "resident/state/records.h"
#include "resident/state/state.h"
#include "resident/tokens/keep_sign_in.h"
#include "resident/tokens/refresh_lock.h"
#include "resident/tokens/token_store.h"
#include "util/addresses.h"
#include "util/computer_words.h"
#include "util/env.h"
#include "util/http.h"
#include "util/log.h"
#include "util/tasks.h"

using util::Json;

namespace resident {

namespace {


Json ok_with_space(const std::string& space) { return Json::object({{"ok", true}, {"space", space}}); }

// The host of a web site address, or the address itself when it has none.
std::string host_of(const std::string& site) {
    // Used only for the sign-out log line.
    auto parsed = util::parse_url(site);
    return parsed ? parsed->host : site;
}

// Bytes below 0x20 and DEL count as control bytes; bytes 0x80 and up pass, so UTF-8 text in a path
// is allowed.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

Task<OpReply> op_logout(std::shared_ptr<ResidentState> state, std::string team, Json) {
    auto space = resolve_space(*state, team);
    // An unknown team is refused before any lock is taken or any token is read.
    if (!space) co_return not_signed_in(team);
    // No refresh of the space may write its token back once it is deleted.
    auto lock = refresh_lock(*state, *space);
    // `held` lives to the end of the coroutine, so the lock covers the revocation, the token
    // removal and every state edit below.
    auto held = co_await lock->lock();
    // A missing grant becomes null, so store_of and the "clientId" read below work on an empty
    // value.
    const Json grant = grant_of(*state, *space).value_or(Json());
    const std::string site = space_site(*state, *space);
    const std::string key = util::service_label(site, *space);
    const std::string store_name(state->store->name());

    auto token = co_await read_token(state->store, key);
    // Refuses only when the grant names another store and this store's read succeeded but found no
    // token. A failed read does not refuse, and the sign-out goes on.
    if (store_of(grant) != store_name && token && !*token) {
        co_return Json::object(
            {{"ok", false},
             {"error", "other_store"},
             {"message", fmt::format("{} — sign out with the Quillmere that signed in ({}).",
                                     store_mismatch(store_of(grant), store_name), util::desktop_app)}});
    }
    // Best effort: the sign-out goes on whatever the web site answers.
    if (token && *token) {
        std::string base = site;
        // A failed discovery skips revocation entirely; the result of revoke is never looked at.
        auto metadata = co_await oauth::discover(std::move(base));
        if (metadata) {
            std::string refresh_token = **token;
            std::string client_id = util::json_str(grant, "clientId");
            co_await oauth::revoke(std::move(*metadata), std::move(refresh_token), std::move(client_id));
        }
    }
    // The token is removed whether or not it was revoked, and the removal's result is not checked.
    co_await remove_token(state->store, key);

    state->with_state([&](PersistedState& p) {
        p.grants.erase(*space);
        // The space is added to signed_out only once, even after repeated sign-outs.
        if (std::ranges::find(p.signed_out, *space) == p.signed_out.end()) p.signed_out.push_back(*space);
    });
    state->offered_spaces.with([&](std::vector<Json>& offered) { remove_by_id(offered, *space); });
    state->links.with([&](Links& links) {
        auto it = links.find(*space);
        if (it == links.end()) return;
        it->second.token.reset();
        // std::exchange empties the link's outgoing slot, so the close message is sent once and
        // the link keeps no channel to the space.
        if (auto outgoing = std::exchange(it->second.outgoing, std::nullopt)) outgoing->send(OutgoingMessage::close());
    });
    // The save is started before logging and signalling, and its ticket goes back in the reply.
    const SaveTicket change = save_state(*state);
    util::log_line(*space, fmt::format("signed out (the refresh token was given back to {})", host_of(site)));
    changed(*state);
    // With no executor, no spaces refresh is started.
    if (state->executor) util::spawn_detached(state->executor, "the spaces refresh", spaces_refresh_later(state, 0));
    co_return OpReply(ok_with_space(*space), change);
}

Task<OpReply> op_adopt(std::shared_ptr<ResidentState> state, std::string, Json request) {
    const Json* given = util::field(request, "grant");
    // A missing "grant" is passed on as null, and an absent or unreadable "expiresAt" as 0.
    // record_sign_in decides whether the sign-in is kept, and its error becomes the refusal.
    Json grant = given ? *given : Json();
    std::string refresh_token = util::json_str(request, "refreshToken");
    std::string access_token = util::json_str(request, "accessToken");
    const std::int64_t expires_at = util::as_i64(util::field(request, "expiresAt")).value_or(0);
    auto kept = co_await record_sign_in(state, std::move(grant), std::move(refresh_token), std::move(access_token),
                                        expires_at);
    if (!kept) co_return refusal(kept.error());
    co_return OpReply(ok_with_space(kept->space), kept->change);
}

Task<Json> op_check_spaces(std::shared_ptr<ResidentState> state, std::string, Json) {
    // The reply waits for the refresh and then copies the offered spaces under their lock. This op
    // starts no save.
    co_await refresh_spaces(state);
    Json reply = Json::object();
    reply["ok"] = true;
    reply["newSpaces"] = state->offered_spaces.with([](std::vector<Json>& offered) { return Json(offered); });
    co_return reply;
}

std::optional<std::string> api_request_problem(std::string_view method, std::string_view path) {
    // An empty method is not checked here.
    if (!method.empty() && !util::is_http_token(method)) {
        return fmt::format("\"{}\" is not an HTTP method.", method);
    }
    // Casting to unsigned char keeps bytes of 0x80 and up from comparing as negative and being
    // taken for control bytes.
    const bool bad_byte = std::ranges::any_of(path, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return is_control(byte) || byte == ' ' || byte == '#';
    });
    // For example, "/tasks?q=1" passes, while "tasks", "/a b", "/a#b" and an empty path are all
    // refused.
    if (!path.starts_with('/') || bad_byte) {
        return "The API path must start with \"/\" and hold no blanks, control characters or \"#\".";
    }
    return std::nullopt;
}

Task<OpReply> op_api(std::shared_ptr<ResidentState> state, std::string team, Json request) {
    auto space = resolve_space(*state, team);
    if (!space) co_return not_signed_in(team);
    const std::string method = util::json_str(request, "method");
    const std::string path = util::json_str(request, "path");
    std::optional<Json> body;
    // A null or missing "body" means the request carries no body.
    if (const Json* given = util::field(request, "body"); given && !given->is_null()) body = *given;
    if (auto problem = api_request_problem(method, path)) co_return refusal(*problem);

    auto answer = co_await service_request(state, *space, method, path, std::move(body));
    if (!answer) co_return refusal(answer.error());

    // The service's answer is the reply; only a DELETE that ends a record
    // of this computer's is a change of the state.
    std::optional<SaveTicket> change;
    constexpr std::string_view cancelled_prefix = "/subscriptions/";
    // Only status 200 counts. For the path "/subscriptions/abc", sub is "abc"; for
    // "/subscriptions/abc/x", sub is "abc/x", which matches a record only if one has that exact
    // key.
    if (method == "DELETE" && answer->status == 200 && path.starts_with(cancelled_prefix)) {
        const std::string sub = path.substr(cancelled_prefix.size());
        const std::int64_t now = static_cast<std::int64_t>(util::now_ms());
        const bool ended = state->with_state([&](PersistedState& p) {
            // A missing record, or one that is not an object, is left untouched.
            if (!p.subs.contains(sub) || !p.subs[sub].is_object()) return false;
            util::set_key(p.subs[sub], "ended", now);
            util::set_key(p.subs[sub], "endedWhy", "cancelled");
            return true;
        });
        // held_set_changed runs for every matching DELETE, but its ticket becomes the reply's
        // change only when a record was ended.
        const SaveTicket saved_hold = held_set_changed(*state, *space);
        if (ended) change = saved_hold;
    }
    Json reply = ok_with_space(*space);
    // The service's status and body are passed on as they are, error statuses included; only a
    // failed request is refused.
    reply["status"] = answer->status;
    reply["body"] = std::move(answer->body);
    co_return OpReply(std::move(reply), change);
}

}  // namespace resident
