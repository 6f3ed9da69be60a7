/*
 * Adds attention entries for a space's token-store problems: a mismatched store ("store") and an
 * unreadable store ("keychain"). Each kind is added at most once per space, checked by has_note
 * against the persisted attention list.
 */
#include "resident/tokens/store_notes.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "resident/state/attention.h"
#include "resident/state/state.h"
#include "util/log.h"

namespace resident {

namespace {

// Matches entries by both "what" and "space".
bool has_note(ResidentState& state, std::string_view what, std::string_view space) {
    return state.read_state([&](const PersistedState& p) {
        return std::ranges::any_of(p.attention, [&](const util::Json& entry) {
            return util::json_str(entry, "what") == what && util::json_str(entry, "space") == space;
        });
    });
}


}  // namespace

void note_store_mismatch(ResidentState& state, std::string_view space, std::string_view text) {
    // A repeated mismatch is neither logged again nor added again.
    if (has_note(state, "store", space)) return;
    util::log_line(space, fmt::format("{} — nothing ended, nothing deleted", text));
    util::Json entry = util::Json::object();
    entry["what"] = "store";
    entry["space"] = std::string(space);
    entry["name"] = grant_name(state, space);
    entry["message"] = std::string(text);
    add_attention(state, std::move(entry));
}

void note_store_unreadable(ResidentState& state, std::string_view space, std::string_view error) {
    // An unreadable store is logged on every call; only the entry itself is added once.
    bool exists = has_note(state, "keychain", space);
    util::log_line(space, fmt::format("the token store can't be read: {} — nothing ended, nothing deleted", error));
    if (exists) return;
    util::Json entry = util::Json::object();
    entry["what"] = "keychain";
    entry["space"] = std::string(space);
    entry["name"] = grant_name(state, space);
    entry["message"] = "Quillmere can't read the keychain — restart Quillmere";
    entry["detail"] = std::string(error);
    add_attention(state, std::move(entry));
}

}  // namespace resident
