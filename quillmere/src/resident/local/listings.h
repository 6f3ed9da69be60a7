#pragma once
// The listing ops: the waits and triggers of the person's spaces, the wake
// history, and this computer's own wake log. The service is asked for one
// space after another; a space that cannot be read is shown from this
// computer's records, and the reply says per space what happened.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "resident/service/service_request.h"
#include "resident/state/signals.h"
#include "util/json.h"
#include "util/result.h"

namespace resident {

class ResidentState;

// Op "waits" {"team"?, "mine"?, "q"?}.
Task<util::Json> list_subscriptions(std::shared_ptr<ResidentState> state, util::Json request);
// Op "triggers" {"team"?, "mine"?}.
Task<util::Json> list_triggers(std::shared_ptr<ResidentState> state, util::Json request);
// Op "history" {"team"?, "mine"?, "q"?, "n"?}.
Task<util::Json> wake_history(std::shared_ptr<ResidentState> state, util::Json request);
// Op "wakes": the newest n entries of the local wake log, of one space
// (none: every space), newest first; a queued entry gets the note that says
// why it still waits.
util::Json wakelog_entries(ResidentState& state, std::optional<std::string> space, std::uint64_t n);

// --- Pieces of the listings ---------------------------------------------------

// The spaces a listing asks: the one that "team" names (signed in or not),
// else every space whose grant has not ended. None when "team" names no
// space known here.
std::optional<std::vector<std::string>> spaces_to_list(ResidentState& state, const util::Json& request);
// The name a listing shows: "Personal" for the personal space when it has a
// grant, else the grant's name.
std::string display_name(ResidentState& state, std::string_view space);
// "mine" is false only when the request says exactly false.
bool mine_arg(const util::Json& request);
// The request's "q", trimmed and in lower case.
std::string search_arg(const util::Json& request);

// What one space's answer came to: "ok" with its list, "offline", "old"
// (404, when the listing knows it), or "error" with the service's message.
struct SpaceAnswer {
    std::string state;
    util::Json message;                  // null for "ok"
    util::Json list = util::Json::array();
};
// `key` names the list in a 200 body; `old_message` is the message of a 404
// when the listing tells it apart.
SpaceAnswer read_space_answer(const util::Result<ServiceAnswer>& answer, std::string_view key,
                              std::optional<std::string_view> old_message = std::nullopt);
// One space's answer to a listing's GET of `path`, read as read_space_answer
// does; "signed_out" without asking when the space is not signed in.
Task<SpaceAnswer> ask_space(std::shared_ptr<ResidentState> state, std::string space, std::string path,
                            std::string key, std::optional<std::string> old_message);
// {"name": null, "mine": true}: the owner of an entry known only here.
util::Json who_unknown();
// The "client", "computer", "version" and "channel" of this computer's
// Quillmere; the caller adds what it knows of the connection.
util::Json quillmere_via(std::string_view computer);
// {"ok": true, "entries", "teams", "mine", "computer"}.
util::Json listing_reply(std::vector<util::Json> entries, util::Json teams, bool mine, std::string_view computer);
// {"space", "name", "state", "message"}.
util::Json team_outcome(std::string_view space, std::string_view name, std::string_view state,
                        util::Json message);

using RowsById = std::map<std::string, util::Json>;

// The waits listing's view of a service entry.
util::Json subscription_view(const util::Json& entry, std::string_view space, std::string_view team,
                             std::string_view computer);
// The view with this computer's record (a status row) laid over it.
util::Json session_view(util::Json view, const util::Json& row, std::string_view computer);
// The rows of the space by their "id" text; a later row replaces an earlier one.
RowsById index_space_by_id(const std::vector<util::Json>& rows, std::string_view space);
// The rows whose "kind" is not "trigger".
std::vector<util::Json> without_triggers(const util::Json& rows);
// Whether every word of the (lower-case) search occurs in the view's text.
bool matches_search(const util::Json& view, std::string_view search);
void keep_matching(std::vector<util::Json>& views, std::string_view search);

// The "id" texts of the entries that are live and the caller's own.
util::Json trigger_ids(const util::Json& entries);
// False when "mine" is false or "state" is "ended"; true otherwise.
bool is_live_own(const util::Json& entry);
// A local trigger record of the space whose id the service did not list.
bool is_unlisted_trigger(std::string_view id, const util::Json& record, std::string_view space,
                         const std::set<std::string>& listed);

// The history's view of a service wake record.
util::Json wake_view(const util::Json& record, std::string_view space, std::string_view team,
                     std::string_view computer);
// The base with the local wake log entry laid over it.
util::Json item_view(util::Json base, const util::Json& entry, std::string_view computer);
// The space's local entries shown in the history, by their "id" text.
RowsById index_space_wakes_by_id(const std::vector<util::Json>& entries, std::string_view space);
// Whether every word of the search occurs in the local entry's text.
bool wake_matches_search(const util::Json& entry, std::string_view search, std::string_view computer);

}  // namespace resident
