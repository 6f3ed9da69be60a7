// The wake history (op "history") and the local wake log listing (op "wakes").

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "resident/local/listings.h"
#include "resident/state/messages.h"
#include "resident/state/state.h"
#include "resident/wakes/sessions.h"
#include "util/addresses.h"
#include "util/records.h"
#include "util/text.h"

using util::Json;
using util::field_or_null;
using util::pointer_or_null;

namespace resident {

namespace {

// Default and ceiling for the history's "n"; kWakeLogAll is how many of the newest local log
// entries are read for the merge.
constexpr std::uint64_t kHistoryDefault = 200;
constexpr std::uint64_t kHistoryMax = 500;
constexpr std::uint64_t kWakeLogAll = 500;
// Given to ask_space as its old_message for every space asked.
constexpr std::string_view kNoHistoryYet = "The Quillmere service doesn\u2019t keep the team\u2019s wake history yet.";

// Outcomes the service reports that say more than a local "queued".
constexpr std::string_view kSettledOutcomes[] = {"held",     "handed",   "failed",   "resumed",
                                                 "approval", "finished", "delivered"};

// "n" of op "history": 1 to 500, 200 when missing or not a whole number.
std::uint64_t history_count(const Json& request) {
    // Worked example: n=0 gives 1, n=900 gives 500, and n=200 stays 200.
    auto n = util::as_u64(util::field(request, "n"));
    if (!n) return kHistoryDefault;
    return std::clamp<std::uint64_t>(*n, 1, kHistoryMax);
}

// A local entry appears in the history unless it is a note of no trigger.
bool shown_in_history(const Json& entry) {
    // Every kind except "note" is shown; a note is shown only when it has a "trigger" set.
    return util::json_str(entry, "kind") != "note" || util::json_set(entry, "trigger");
}

std::string history_path(std::uint64_t n, bool mine, const std::string& search) {
    // Example: n=50, mine set and search "deploy" give "/wakes?limit=50&mine=1&q=deploy"; other
    // search text is form-encoded first.
    std::string path = fmt::format("/wakes?limit={}", n);
    if (mine) path += "&mine=1";
    if (!search.empty()) path += "&q=" + util::form_encode(search);
    return path;
}

// --- Queued-wake notes -------------------------------------------------------

constexpr std::string_view kNoLongerQueued = "No longer queued here.";
constexpr std::string_view kPausedHere = "Paused on this computer: it waits here until wakes are resumed.";
constexpr std::string_view kPausedInTeam = "Wakes are paused in this team: it waits until an admin resumes them.";
constexpr std::string_view kGathering = "Being gathered for the waiting command (a few seconds).";
constexpr std::string_view kNoWaitRunning =
    "Queued: no wait is running for this session; the next wait or the Stop hook takes it.";
// Both are matched as prefixes of a stored note; kQueuedPrefix is also how kNoWaitRunning begins,
// so the default note takes the closed-session branch below.
constexpr std::string_view kSessionOpen = "The session is open";
constexpr std::string_view kQueuedPrefix = "Queued: no wait is running";

// Why a queued wake still waits, for a person.
std::string queued_note(const Json& entry, const PersistedState& s, const Links& links, const LocalWaitHolds& holds) {
    const std::string id = util::json_str(entry, "id");
    const Json* item = nullptr;
    // Linear search of the queue by id, done once for each queued log entry.
    for (const Json& queued : s.queue) {
        if (util::json_str(queued, "id") == id) {
            item = &queued;
            break;
        }
    }
    // The checks run from the most decisive: the entry has left the queue, wakes are paused on
    // this computer, wakes are paused for the team, or a local wait is gathering for its
    // subscription; only after these is the stored note used.
    if (item == nullptr) return std::string(kNoLongerQueued);
    if (s.paused) return std::string(kPausedHere);
    if (auto link = links.find(util::json_str(entry, "space")); link != links.end() && link->second.paused)
        return std::string(kPausedInTeam);
    const std::string sub = util::json_str(entry, "sub");
    // A hold count above zero for the entry's subscription means a running wait is collecting it.
    if (auto hold = holds.find(sub); hold != holds.end() && hold->second > 0) return std::string(kGathering);

    // The queue item's resumeNote, or the no-wait text when it has none; a note that begins "The
    // session is open" is replaced by courierNote when that is a string.
    std::string note = util::as_str(util::field(*item, "resumeNote")).value_or(std::string(kNoWaitRunning));
    if (note.starts_with(kSessionOpen)) {
        if (auto courier = util::as_str(util::field(*item, "courierNote"))) note = *courier;
    }
    // For a no-wait note, the subscription record's closed-session explanation is added: a null
    // explanation adds nothing, "would" gives the text naming the resume mode, and anything else
    // appends its "line".
    if (note.starts_with(kQueuedPrefix)) {
        if (const Json* record = util::field(s.subs, sub)) {
            const Json closed = explain_closed(*record);
            if (closed.is_null()) return note;
            if (util::json_true(closed, "would")) {
                return fmt::format(
                    "Queued: no wait is running for this session; the next wait or a hook takes it \u2014 or, if the "
                    "session is closed, Quillmere resumes it in {} mode in a moment.",
                    util::json_str(closed, "mode"));
            }
            return note + " " + util::json_str(closed, "line");
        }
    }
    return note;
}

}  // namespace

// --- Op "wakes" ----------------------------------------------------------------

Json wakelog_entries(ResidentState& state, std::optional<std::string> space, std::uint64_t n) {
    // The persisted state, the links and the wait holds are taken under their own locks, nested in
    // this order; the holds are copied out so their lock is released before the loop.
    Json entries = state.read_state([&](const PersistedState& s) {
        return state.links.with([&](Links& links) {
            const LocalWaitHolds holds = state.wait_holds.with([](LocalWaitHolds& h) { return h; });
            Json listed = Json::array();
            // Walks the log from its end, so newest first, and stops once n entries pass the space
            // filter; entries are copies, so the note added to queued ones never reaches the
            // stored log.
            for (auto it = s.wakelog.rbegin(); it != s.wakelog.rend() && listed.size() < n; ++it) {
                if (space && util::json_str(*it, "space") != *space) continue;
                Json copy = *it;
                const Json* outcome = util::field(copy, "outcome");
                if (outcome != nullptr && outcome->is_string() && outcome->get_ref<const std::string&>() == "queued")
                    util::set_key(copy, "note", queued_note(*it, s, links, holds));
                listed.push_back(std::move(copy));
            }
            return listed;
        });
    });
    Json reply = Json::object();
    reply["ok"] = true;
    reply["entries"] = std::move(entries);
    return reply;
}

// --- Op "history" ----------------------------------------------------------------

Json wake_view(const Json& record, std::string_view space, std::string_view team, std::string_view computer) {
    // Maps a service wake record to the listing's shape: the record's "state" becomes "outcome",
    // its "title" also fills "summary", and absent fields become null.
    Json view = Json::object();
    view["id"] = field_or_null(record, "id");
    view["at"] = field_or_null(record, "at");
    view["space"] = space;
    view["team"] = team;
    view["sub"] = field_or_null(record, "sub");
    view["session"] = pointer_or_null(record, "/session/id");
    view["folder"] = pointer_or_null(record, "/session/folder");
    view["agent"] = field_or_null(record, "agent");
    view["why"] = field_or_null(record, "why");
    view["kind"] = "wake";
    view["reason"] = field_or_null(record, "reason");
    view["summary"] = field_or_null(record, "title");
    for (const char* key : {"title", "detail", "repo", "url", "sources"}) view[key] = field_or_null(record, key);
    view["outcome"] = field_or_null(record, "state");
    view["by"] = pointer_or_null(record, "/outcome/by");
    view["outcomeReason"] = pointer_or_null(record, "/outcome/reason");
    view["outcomeAt"] = pointer_or_null(record, "/outcome/at");
    view["takenAt"] = field_or_null(record, "takenAt");
    view["who"] = field_or_null(record, "who");

    // A missing or non-object "via" reads as an empty object, so each via field becomes null.
    static const Json none = Json::object();
    const Json* given = util::field(record, "via");
    const Json& via_record = util::is_object(given) ? *given : none;
    Json via = Json::object();
    via["client"] = field_or_null(via_record, "client");
    auto computer_text = util::as_str(util::field(via_record, "computer"));
    via["computer"] = computer_text ? Json(*computer_text) : Json();
    via["version"] = field_or_null(via_record, "version");
    via["channel"] = field_or_null(via_record, "channel");
    // True only when the client is "quillmere", the computer text equals this computer's name and
    // the service marks the wake as mine; a missing computer text never matches.
    via["here"] = util::json_str(via_record, "client") == "quillmere" && computer_text == computer &&
                  util::as_bool(util::pointer(record, "/who/mine")).value_or(false);
    view["via"] = std::move(via);

    const Json* trigger = util::field(record, "trigger");
    // The trigger's id is taken from the wake's "sub", and its name from the trigger object; a
    // non-object trigger gives null.
    view["trigger"] = util::is_object(trigger)
                          ? Json::object({{"id", field_or_null(record, "sub")}, {"name", field_or_null(*trigger, "name")}})
                          : Json();
    view["remote"] = true;
    return view;
}

// Overlays a local log entry on a base view: each listed key that is set locally replaces the
// base's value, and the outcome is settled apart from these.
Json item_view(Json base, const Json& entry, std::string_view computer) {
    for (const char* key : {"id", "at", "space", "sub", "session", "folder", "agent", "why", "kind", "reason", "summary",
                            "by", "note", "resume", "courier", "updatedAt", "title", "trigger"}) {
        if (util::json_set(entry, key)) util::set_key(base, key, field_or_null(entry, key));
    }
    const std::string outcome = util::json_str(entry, "outcome");
    const std::string service_outcome = util::json_str(base, "outcome");
    // A local "queued" gives way only to a settled service outcome. Local queued with service
    // delivered keeps delivered. Local queued with service queued, or with no service outcome,
    // gives queued. Any other local outcome replaces the service's.
    const bool service_says_more =
        outcome == "queued" && std::find(std::begin(kSettledOutcomes), std::end(kSettledOutcomes), service_outcome) !=
                                   std::end(kSettledOutcomes);
    if (!service_says_more) util::set_key(base, "outcome", outcome);

    Json via = quillmere_via(computer);
    via["here"] = true;
    util::set_key(base, "via", std::move(via));
    // A who from the service is kept; only a view without one gets the unknown placeholder.
    if (!util::json_set(base, "who")) util::set_key(base, "who", who_unknown());
    util::set_key(base, "local", true);
    return base;
}

// Keyed by id, so a later entry with the same id overwrites an earlier one.
RowsById index_space_wakes_by_id(const std::vector<Json>& entries, std::string_view space) {
    RowsById index;
    for (const Json& entry : entries)
        if (shown_in_history(entry) && util::json_str(entry, "space") == space) index[util::json_str(entry, "id")] = entry;
    return index;
}

bool wake_matches_search(const Json& entry, std::string_view search, std::string_view computer) {
    // Joins these fields with this computer's name and the fixed words "quillmere claude code",
    // then lowercases the text; so a search for "quillmere" matches every local entry.
    std::vector<std::string> pieces;
    for (const char* pointer : {"/title", "/summary", "/why", "/folder", "/agent/name", "/agent/kind", "/outcome", "/note"})
        pieces.push_back(util::as_str(util::pointer(entry, pointer)).value_or(""));
    pieces.emplace_back(computer);
    pieces.emplace_back("quillmere claude code");
    return util::has_every_word(util::to_lower(fmt::format("{}", fmt::join(pieces, " "))), search);
}

Task<Json> wake_history(std::shared_ptr<ResidentState> state, Json request) {
    const bool mine = mine_arg(request);
    const std::string search = search_arg(request);
    const std::uint64_t n = history_count(request);
    // Naming a team skips the local-only pass below, which covers entries of spaces that are not
    // being listed.
    const bool team_given = !util::json_str(request, "team").empty();
    const auto spaces = spaces_to_list(*state, request);
    if (!spaces) co_return not_signed_in(util::json_str(request, "team"));

    const std::string computer = computer_for_service();
    const Json listed = wakelog_entries(*state, std::nullopt, kWakeLogAll)["entries"];
    const std::vector<Json> local(listed.begin(), listed.end());
    std::vector<Json> entries;
    Json teams = Json::array();
    std::map<std::string, std::int64_t> newest;

    // Local entries whose space is not among those asked are added as they are, labelled by
    // grant_name, since no service answer will list them.
    if (!team_given) {
        for (const Json& entry : local) {
            const std::string space = util::json_str(entry, "space");
            if (!shown_in_history(entry) || std::find(spaces->begin(), spaces->end(), space) != spaces->end()) continue;
            if (!search.empty() && !wake_matches_search(entry, search, computer)) continue;
            Json base = Json::object({{"team", grant_name(*state, space)}, {"who", who_unknown()}});
            entries.push_back(item_view(std::move(base), entry, computer));
        }
    }

    for (const std::string& space : *spaces) {
        const std::string name = display_name(*state, space);
        std::string path = history_path(n, mine, search), key = "wakes";
        std::optional<std::string> old_message(kNoHistoryYet);
        SpaceAnswer answer = co_await ask_space(state, space, path, key, old_message);
        // The newest time is recorded only for an unfiltered listing of one's own wakes that came
        // back ok, and it is taken from the first row's "at".
        if (answer.state == "ok" && mine && search.empty() && !answer.list.empty()) {
            if (auto at = util::as_i64(util::field(answer.list.front(), "at"))) newest[space] = *at;
        }

        // Each service row with a local entry of the same id is overlaid by that entry and drops
        // it from the index, so what remains are local entries the service did not list.
        RowsById index = index_space_wakes_by_id(local, space);
        for (const Json& record : answer.list) {
            Json view = wake_view(record, space, name, computer);
            if (auto found = index.find(util::json_str(record, "id")); found != index.end()) {
                view = item_view(std::move(view), found->second, computer);
                index.erase(found);
            }
            entries.push_back(std::move(view));
        }
        // The service applied the search to what it keeps; local entries it
        // did not list are left out then.
        if (!(answer.state == "ok" && !search.empty())) {
            // These local entries are still searched here, which happens when a search is set but
            // the service answer was not ok.
            for (const auto& [id, entry] : index) {
                if (!search.empty() && !wake_matches_search(entry, search, computer)) continue;
                Json base = Json::object({{"team", name}, {"who", who_unknown()}});
                entries.push_back(item_view(std::move(base), entry, computer));
            }
        }
        teams.push_back(team_outcome(space, name, answer.state, answer.message));
    }

    if (!newest.empty()) {
        // Stores each space's newest time and reports a change only when a space is new or its
        // time differs, so listeners are not told when nothing moved.
        const bool moved = state->service_wake_times.with([&](ServiceWakeTimes& times) {
            bool any = false;
            for (const auto& [space, at] : newest) {
                auto [it, added] = times.try_emplace(space, at);
                if (added || it->second != at) any = true;
                it->second = at;
            }
            return any;
        });
        if (moved) changed(*state);
    }

    // Sorted newest first across all teams and local entries, then cut to n; so n limits the
    // merged list, not each team.
    util::newest_first_by_at(entries);
    if (entries.size() > n) entries.resize(n);

    Json reply = listing_reply(std::move(entries), std::move(teams), mine, computer);
    reply["keptDays"] = 7;
    co_return reply;
}

}  // namespace resident
