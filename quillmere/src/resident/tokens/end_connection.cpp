/*
 * Ends a space's connection on this computer. It deletes the stored refresh token, then marks the
 * persisted records under the state lock through end_records. Next it sends a "signed_out" notice
 * and clears the in-memory link, and finally it logs, saves and announces the change.
 */
#include "resident/tokens/end_connection.h"

#include <fmt/format.h>

#include "resident/state/state.h"
#include "resident/tokens/token_store.h"
#include "util/addresses.h"
#include "util/env.h"
#include "util/log.h"

namespace resident {

namespace {

std::int64_t now() { return static_cast<std::int64_t>(util::now_ms()); }

void end_records(PersistedState& p, std::string_view space, std::string_view reason) {
    // Only a grant that is already an object is marked; a missing or malformed grant is left as it
    // is, not created.
    if (util::is_object(util::field(p.grants, space))) {
        util::Json& grant = p.grants[std::string(space)];
        util::set_key(grant, "ended", std::string(reason));
        util::set_key(grant, "endedAt", now());
    }
    const std::int64_t at = now();
    for (auto& [id, record] : p.subs.items()) {
        // Subscriptions that are already ended keep their earlier end time and reason.
        if (!record.is_object() || util::json_str(record, "space") != space || is_ended(record)) continue;
        util::set_key(record, "ended", at);
        util::set_key(record, "endedWhy", "left");
    }
    const std::string note = fmt::format("Not handed over: the connection to this team ended ({}).", reason);
    for (auto& entry : p.wakelog) {
        if (!entry.is_object() || util::json_str(entry, "space") != space) continue;
        // Only entries still "queued" become "failed"; entries with any other outcome keep it.
        if (util::json_str(entry, "outcome") != "queued") continue;
        util::set_key(entry, "outcome", "failed");
        util::set_key(entry, "note", note);
        util::set_key(entry, "updatedAt", at);
    }
}

}  // namespace

Task<void> end_connection(std::shared_ptr<ResidentState> state_ptr, std::string space, std::string reason) {
    ResidentState& state = *state_ptr;
    std::string key = util::service_label(space_site(state, space), space);
    co_await remove_token(state.store, std::move(key));
    state.with_state([&](PersistedState& p) { end_records(p, space, reason); });

    // Read after end_records, so the grant is already marked ended; the notice takes only its
    // name, and an empty name when there is no grant.
    auto grant = grant_of(state, space);
    util::Json message = util::Json::object();
    message["kind"] = "needs_you";
    message["what"] = "signed_out";
    message["space"] = space;
    message["name"] = grant ? util::json_str(*grant, "name") : std::string();
    message["message"] = reason;
    notice(state, std::move(message));

    state.links.with([&](Links& links) {
        auto found = links.find(space);
        if (found == links.end()) return;
        Link& link = found->second;
        link.token.reset();
        link.connected = false;
        link.unsaved_refresh_token.reset();
        link.replaced_refresh_token.reset();
        // std::exchange empties link.outgoing before the close is sent, so the link keeps no
        // outgoing channel afterwards.
        if (auto outgoing = std::exchange(link.outgoing, std::nullopt)) outgoing->send(OutgoingMessage::close());
    });

    util::log_line(space, fmt::format("connection ended: {}", reason));
    save_state(state);
    changed(state);
}

}  // namespace resident
