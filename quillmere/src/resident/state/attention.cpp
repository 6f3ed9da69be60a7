/*
 * Keeps the persisted attention list at one entry per subject. add_attention stamps the entry with
 * an id and time, drops any older entry that same_what_session_space matches and appends the new
 * one under the state lock, then announces it as a notice, asks for a save and signals the change.
 */
#include "resident/state/attention.h"

#include <fmt/format.h>

#include "resident/state/state.h"
#include "util/encoding.h"
#include "util/env.h"
#include "util/identity.h"

using util::Json;

namespace resident {

std::string attention_id(std::int64_t now) {
    return fmt::format("a{}{}", now, util::base64url(util::random_bytes(3)));
}

bool same_what_session_space(const Json& a, const Json& b) {
    // One differing text is enough to keep both entries: the same "what" and "space" with sessions
    // s1 and s2 are two subjects.
    for (const char* key : {"what", "session", "space"}) {
        if (util::json_str(a, key) != util::json_str(b, key)) return false;
    }
    // A trigger's session may never have started, so its entries carry no
    // session: the trigger ("sub") tells them apart.
    return !util::json_str(a, "what").starts_with("trigger_") || util::json_str(a, "sub") == util::json_str(b, "sub");
}

void dedup_attention(std::vector<Json>& attention, const Json& entry) {
    std::erase_if(attention, [&](const Json& old) { return same_what_session_space(old, entry); });
}

void add_attention(ResidentState& state, Json entry) {
    const std::string id = attention_id(static_cast<std::int64_t>(util::now_ms()));
    util::set_key(entry, "id", id);
    util::set_key(entry, "at", static_cast<std::int64_t>(util::now_ms()));
    // Dedup and append run under one lock, so no other thread sees two entries about the same
    // subject.
    state.with_state([&](PersistedState& p) {
        dedup_attention(p.attention, entry);
        p.attention.push_back(entry);
    });
    // These keys go only on the notice copy; the stored entry was already pushed without them.
    util::set_key(entry, "kind", "needs_you");
    util::set_key(entry, "attention", id);
    notice(state, std::move(entry));
    save_state(state);
    changed(state);
}

}  // namespace resident
