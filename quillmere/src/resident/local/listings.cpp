/*
 * Builds the waits and triggers listings. For each space from spaces_to_list, list_subscriptions
 * asks the service through ask_space and turns each entry into a view. It lays this computer's
 * status row for the same id over that view, adds the leftover local rows, and records each
 * space's outcome under "teams". list_triggers asks the service directly, tags each trigger with
 * its space, team and local record, and caches the ids of live own triggers. It then adds the
 * local trigger records the service did not list. Both listings are sorted newest first by
 * "createdAt"; only the waits listing is filtered by the search words.
 */
#include "resident/local/listings.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "resident/local/status.h"
#include "resident/local/trigger_view.h"
#include "resident/service/list_cache.h"
#include "resident/service/service_request.h"
#include "resident/state/messages.h"
#include "resident/state/state.h"
#include "util/build_config.h"
#include "util/records.h"
#include "util/text.h"

using util::Json;
using util::field_or_null;
using util::pointer_or_null;

namespace resident {

namespace {

// True only when the key holds a string equal to `text`; a number, a null or a missing key never
// matches.
bool is_text(const Json& record, std::string_view key, std::string_view text) {
    const Json* value = util::field(record, key);
    return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// A missing value, or one that is not text, reads as "", so it adds nothing but a space to the
// search text.
std::string text_at(const Json& record, std::string_view pointer) {
    return util::as_str(util::pointer(record, pointer)).value_or("");
}

// The array under `key` of an object; an empty array for anything else.
Json array_of(const Json& body, std::string_view key) {
    // The array is copied, so the caller may keep it after the body is gone.
    const Json* list = util::field(body, key);
    return list != nullptr && list->is_array() ? *list : Json::array();
}

// --- Waits ---------------------------------------------------------------------

Json via_of_entry(const Json& entry, bool mine, std::string_view computer) {
    // The connection shown is the holder when there is one, else "lastVia", else an empty object.
    // A held wait thus shows its current holder, and a released one shows its last.
    const Json* holder = util::field(entry, "holder");
    const bool held = util::is_object(holder);
    const Json* last_via = util::field(entry, "lastVia");
    const Json* record = held ? holder : util::is_object(last_via) ? last_via : nullptr;
    static const Json none = Json::object();
    const Json& conn = record != nullptr ? *record : none;

    Json client;
    // With no client text in the record, an agent whose kind is "brackwind" is shown as that
    // client; otherwise the client stays null.
    if (auto text = util::as_str(util::field(conn, "client"))) client = *text;
    else if (is_text(pointer_or_null(entry, "/agent"), "kind", "brackwind")) client = "brackwind";
    Json computer_text;
    if (auto text = util::as_str(util::field(conn, "computer"))) computer_text = *text;

    Json via = Json::object();
    via["client"] = client;
    via["computer"] = computer_text;
    via["version"] = field_or_null(conn, "version");
    via["channel"] = field_or_null(conn, "channel");
    via["held"] = held;
    // "since" is read only from a holder; a wait shown through "lastVia" gets null.
    via["since"] = held ? field_or_null(*holder, "since") : Json();
    // "here" needs all three conditions. For example, client "quillmere" on computer "desk", with
    // this computer also "desk", is still false when the entry is not mine.
    via["here"] = client == "quillmere" && computer_text == computer && mine;
    return via;
}

// --- Triggers --------------------------------------------------------------------

Json unlisted_trigger_view(ResidentState& state, const std::string& id, const Json& record, std::string_view space,
                           std::string_view team) {
    Json view = Json::object();
    view["id"] = id;
    view["space"] = space;
    view["team"] = team;
    view["name"] = field_or_null(record, "name");
    view["repeat"] = field_or_null(record, "repeat");
    view["via"] = field_or_null(record, "via");
    // Without the service's entry, only "ended" can be told from the local record; any other state
    // is "unknown".
    view["state"] = is_ended(record) ? "ended" : "unknown";
    view["expiresAt"] = field_or_null(record, "expiresAt");
    view["createdAt"] = field_or_null(record, "createdAt");
    // A local record is taken to be the caller's own; its prompt is not kept here, so it is null.
    view["mine"] = true;
    view["prompt"] = nullptr;
    view["local"] = trigger_record(state, id);
    return view;
}

}  // namespace

// --- Shared -----------------------------------------------------------------------

std::optional<std::vector<std::string>> spaces_to_list(ResidentState& state, const Json& request) {
    const std::string team = util::json_str(request, "team");
    // An empty or missing "team" lists every live space.
    if (team.empty()) return live_spaces(state);
    auto space = resolve_space(state, team);
    // A "team" that resolves to no known space gives none; the listings then answer with
    // not_signed_in.
    if (!space) return std::nullopt;
    return std::vector<std::string>{*space};
}

std::string display_name(ResidentState& state, std::string_view space) {
    // A personal space without a grant gets an empty name rather than "Personal".
    if (space == "personal") return grant_of(state, space) ? "Personal" : "";
    return grant_name(state, space);
}

bool mine_arg(const Json& request) {
    const Json* mine = util::field(request, "mine");
    // A missing "mine", a true one, or a non-boolean one all give true.
    return !(mine != nullptr && mine->is_boolean() && !mine->get<bool>());
}

std::string search_arg(const Json& request) { return util::to_lower(util::trim(util::json_str(request, "q"))); }

SpaceAnswer read_space_answer(const util::Result<ServiceAnswer>& answer, std::string_view key,
                              std::optional<std::string_view> old_message) {
    SpaceAnswer out;
    // A request that could not be made is "offline" and carries its error text. The 404 branch
    // applies only when the caller gave an old message; otherwise a 404 falls through to "error".
    if (!answer) {
        out.state = "offline";
        out.message = answer.error();
    } else if (answer->status == 200) {
        out.state = "ok";
        // A 200 body without an array under `key` lists nothing rather than failing.
        out.list = array_of(answer->body, key);
    } else if (answer->status == 404 && old_message) {
        out.state = "old";
        out.message = *old_message;
    } else {
        out.state = "error";
        auto text = util::as_str(util::field(answer->body, "message"));
        // With no "message" text, the status is reported instead, for example "The Quillmere
        // service answered 503."
        out.message = text ? *text : fmt::format("The Quillmere service answered {}.", answer->status);
    }
    return out;
}

Task<SpaceAnswer> ask_space(std::shared_ptr<ResidentState> state, std::string space, std::string path,
                            std::string key, std::optional<std::string> old_message) {
    // A signed-out space is not asked: its message is null, and its list is the default empty
    // array.
    SpaceAnswer answer{"signed_out", nullptr};
    if (!signed_in(*state, space)) co_return answer;
    std::string method = "GET";
    std::optional<Json> no_body;
    auto reply = co_await service_request(state, space, method, path, no_body);
    // The view points into `old_message`, which lives in the coroutine frame until
    // read_space_answer returns.
    const auto old = old_message ? std::optional<std::string_view>(*old_message) : std::nullopt;
    co_return read_space_answer(reply, key, old);
}

Json who_unknown() { return Json::object({{"name", nullptr}, {"mine", true}}); }

Json quillmere_via(std::string_view computer) {
    Json via = Json::object();
    via["client"] = "quillmere";
    via["computer"] = computer;
    via["version"] = util::build::version;
    via["channel"] = "socket";
    return via;
}

Json listing_reply(std::vector<Json> entries, Json teams, bool mine, std::string_view computer) {
    Json reply = Json::object();
    reply["ok"] = true;
    reply["entries"] = Json(std::move(entries));
    reply["teams"] = std::move(teams);
    reply["mine"] = mine;
    reply["computer"] = computer;
    return reply;
}

Json team_outcome(std::string_view space, std::string_view name, std::string_view state, Json message) {
    Json outcome = Json::object();
    outcome["space"] = space;
    outcome["name"] = name;
    outcome["state"] = state;
    outcome["message"] = std::move(message);
    return outcome;
}

// --- Waits ---------------------------------------------------------------------

Json subscription_view(const Json& entry, std::string_view space, std::string_view team, std::string_view computer) {
    const bool paused = is_text(entry, "state", "paused");
    const bool ended = is_text(entry, "state", "ended");
    const bool mine = util::json_true(entry, "mine");
    Json view = Json::object();
    view["id"] = field_or_null(entry, "id");
    view["space"] = space;
    view["team"] = team;
    for (const char* key : {"kind", "why", "agent"}) view[key] = field_or_null(entry, key);
    view["session"] = pointer_or_null(entry, "/session/id");
    view["folder"] = pointer_or_null(entry, "/session/folder");
    for (const char* key : {"delivery", "createdAt", "expiresAt", "wakesTotal", "lastWakeAt"})
        view[key] = field_or_null(entry, key);
    // A "queued" key that is present is copied as it is; only a missing one becomes 0.
    view["queued"] = util::field(entry, "queued") ? field_or_null(entry, "queued") : Json(0);
    // "paused", "ended" and "endedWhy" are filled only in the matching state, and are null
    // otherwise.
    view["paused"] = paused ? Json::object({{"reason", field_or_null(entry, "pausedReason")},
                                            {"at", field_or_null(entry, "pausedAt")}})
                            : Json();
    view["ended"] = ended ? field_or_null(entry, "endedAt") : Json();
    view["endedWhy"] = ended ? field_or_null(entry, "endedReason") : Json();
    for (const char* key : {"filter", "sources", "wait", "timer", "combine"}) view[key] = field_or_null(entry, key);
    view["who"] = Json::object({{"name", field_or_null(entry, "ownerName")}, {"mine", mine}});
    view["via"] = via_of_entry(entry, mine, computer);
    // Marks the view as coming from the service; session_view adds "local" when this computer's
    // row is merged in.
    view["remote"] = true;
    return view;
}

Json session_view(Json view, const Json& row, std::string_view computer) {
    // The row's values replace the service's for these keys whenever the row sets them.
    for (const char* key : {"id", "space", "kind", "session", "resumable", "couriered", "elsewhere", "queued"}) {
        if (util::json_set(row, key)) util::set_key(view, key, field_or_null(row, key));
    }
    // For these keys, the row only fills gaps the service left.
    for (const char* key : {"why", "agent", "folder", "createdAt", "expiresAt", "paused", "ended", "endedWhy"}) {
        if (!util::json_set(view, key) && util::json_set(row, key)) util::set_key(view, key, field_or_null(row, key));
    }
    // Unless the row says the wait runs elsewhere, the connection becomes this computer's
    // Quillmere, held. The "since" is read from the view's previous "via" before that "via" is
    // replaced.
    if (!util::json_true(row, "elsewhere")) {
        Json via = quillmere_via(computer);
        via["held"] = true;
        via["since"] = pointer_or_null(view, "/via/since");
        via["here"] = true;
        util::set_key(view, "via", std::move(via));
    }
    if (!util::json_set(view, "who")) util::set_key(view, "who", who_unknown());
    util::set_key(view, "local", true);
    return view;
}

RowsById index_space_by_id(const std::vector<Json>& rows, std::string_view space) {
    RowsById index;
    // Rows of other spaces are skipped, and a later row with the same id replaces an earlier one.
    for (const Json& row : rows)
        if (util::json_str(row, "space") == space) index[util::json_str(row, "id")] = row;
    return index;
}

std::vector<Json> without_triggers(const Json& rows) {
    std::vector<Json> kept;
    if (!rows.is_array()) return kept;
    // Trigger rows are left out, since the triggers listing shows them.
    for (const Json& row : rows)
        if (!is_text(row, "kind", "trigger")) kept.push_back(row);
    return kept;
}

bool matches_search(const Json& view, std::string_view search) {
    auto text = [&](std::string_view pointer) { return text_at(view, pointer); };
    auto json_of = [&](std::string_view key) {
        const Json* value = util::field(view, key);
        return value != nullptr ? util::dump(*value) : "";
    };
    // A Quillmere or unnamed client is searchable as "claude", "code" or "quillmere"; any other
    // client is searchable only by its own name.
    std::string client = "claude code quillmere";
    if (auto given = util::as_str(util::pointer(view, "/via/client")); given && *given != "quillmere")
        client = *given;
    const bool mine = util::as_bool(util::pointer(view, "/who/mine")).value_or(false);
    // "you mine" is added only for the caller's own entries, so searching "mine" or "you" finds
    // them.
    const std::string pieces[] = {
        text("/why"),        text("/folder"),      text("/team"),      text("/agent/name"),
        text("/agent/kind"), text("/who/name"),    mine ? "you mine" : "", text("/via/computer"),
        client,              json_of("sources"),   json_of("filter"),
    };
    // The pieces are joined with spaces and lower-cased before every search word is looked for.
    return util::has_every_word(util::to_lower(fmt::format("{}", fmt::join(pieces, " "))), search);
}

void keep_matching(std::vector<Json>& views, std::string_view search) {
    std::erase_if(views, [&](const Json& view) { return !matches_search(view, search); });
}

Task<Json> list_subscriptions(std::shared_ptr<ResidentState> state, Json request) {
    const bool mine = mine_arg(request);
    const std::string search = search_arg(request);
    const auto spaces = spaces_to_list(*state, request);
    if (!spaces) co_return not_signed_in(util::json_str(request, "team"));

    const std::string computer = computer_for_service();
    // The status rows are read once for all spaces, before any space is asked.
    const std::vector<Json> rows = without_triggers(field_or_null(status(*state), "subscriptions"));
    std::vector<Json> entries;
    Json teams = Json::array();
    for (const std::string& space : *spaces) {
        const std::string name = display_name(*state, space);
        // "ended=1" is always asked for; "mine=1" is added only for the caller's own listing.
        std::string path = mine ? "/subscriptions?mine=1&ended=1" : "/subscriptions?ended=1", key = "subscriptions";
        std::optional<std::string> no_old_message;
        SpaceAnswer answer = co_await ask_space(state, space, path, key, no_old_message);
        // Only a successful answer is cached; a failed one leaves the earlier cache as it was.
        if (answer.state == "ok") cache_own_subscriptions(*state, space, answer.list);

        RowsById local = index_space_by_id(rows, space);
        for (const Json& entry : answer.list) {
            Json view = subscription_view(entry, space, name, computer);
            // A local row that matches a service entry is removed from the index, so it is not
            // added again below.
            if (auto found = local.find(util::json_str(entry, "id")); found != local.end()) {
                view = session_view(std::move(view), found->second, computer);
                local.erase(found);
            }
            entries.push_back(std::move(view));
        }
        // What remains are local rows the service did not return. When it answered "ok", only
        // ended ones are still shown; when the space was offline, in error or signed out, every
        // row is shown.
        for (const auto& [id, row] : local) {
            // The service answered and no longer lists a live wait: it is gone.
            if (answer.state == "ok" && !is_ended(row)) continue;
            Json base = Json::object({{"space", space}, {"team", name}, {"who", who_unknown()}});
            entries.push_back(session_view(std::move(base), row, computer));
        }
        // Every asked space gets an outcome, including signed-out ones.
        teams.push_back(team_outcome(space, name, answer.state, answer.message));
    }
    // The search runs after merging, so rows known only here are filtered too.
    if (!search.empty()) keep_matching(entries, search);
    util::newest_first_by_created_at(entries);
    co_return listing_reply(std::move(entries), std::move(teams), mine, computer);
}

// --- Triggers --------------------------------------------------------------------

bool is_live_own(const Json& entry) {
    const Json* mine = util::field(entry, "mine");
    // Applies the same rule as mine_arg: only an explicit false means not the caller's own.
    if (mine != nullptr && mine->is_boolean() && !mine->get<bool>()) return false;
    return !is_text(entry, "state", "ended");
}

Json trigger_ids(const Json& entries) {
    Json ids = Json::array();
    if (!entries.is_array()) return ids;
    for (const Json& entry : entries)
        if (is_live_own(entry)) ids.push_back(util::json_str(entry, "id"));
    return ids;
}

bool is_unlisted_trigger(std::string_view id, const Json& record, std::string_view space,
                         const std::set<std::string>& listed) {
    return is_text(record, "kind", "trigger") && util::json_str(record, "space") == space &&
           !listed.contains(std::string(id));
}

Task<Json> list_triggers(std::shared_ptr<ResidentState> state, Json request) {
    const bool mine = mine_arg(request);
    const auto spaces = spaces_to_list(*state, request);
    if (!spaces) co_return not_signed_in(util::json_str(request, "team"));

    std::vector<Json> triggers;
    Json errors = Json::array();
    std::set<std::string> listed;
    for (const std::string& space : *spaces) {
        // The name comes from grant_name directly, without display_name's "Personal" for the
        // personal space.
        const std::string team = grant_name(*state, space);
        // A signed-out space is not asked and adds no error; it contributes only its local records
        // below.
        if (signed_in(*state, space)) {
            std::string method = "GET", path = mine ? "/triggers?mine=1&ended=1" : "/triggers?ended=1";
            std::optional<Json> no_body;
            auto reply = co_await service_request(state, space, method, path, no_body);
            if (!reply) {
                errors.push_back(Json::object({{"space", space}, {"message", reply.error()}}));
            } else if (reply->status == 200) {
                const Json entries = array_of(reply->body, "triggers");
                // The cached ids come from every live own entry, including those left out below
                // for not being objects.
                cache_put(*state, space, "triggers", trigger_ids(entries));
                for (Json entry : entries) {
                    // An element that is not an object cannot carry the keys; it is left out.
                    if (!entry.is_object()) continue;
                    const std::string id = util::json_str(entry, "id");
                    util::set_key(entry, "space", space);
                    util::set_key(entry, "team", team);
                    util::set_key(entry, "local", trigger_record(*state, id));
                    // The ids build up across spaces; is_unlisted_trigger also checks the space,
                    // so a record is added only for its own space.
                    listed.insert(id);
                    triggers.push_back(std::move(entry));
                }
            } else {
                errors.push_back(Json::object({{"space", space},
                                               {"status", reply->status},
                                               {"message", field_or_null(reply->body, "message")}}));
            }
        }

        // The matching records are copied out inside the callback, and their views are built after
        // read_state returns.
        const auto unlisted = state->read_state([&](const PersistedState& s) {
            std::vector<std::pair<std::string, Json>> found;
            for (const auto& [id, record] : s.subs.items())
                if (is_unlisted_trigger(id, record, space, listed)) found.emplace_back(id, record);
            return found;
        });
        for (const auto& [id, record] : unlisted)
            triggers.push_back(unlisted_trigger_view(*state, id, record, space, team));
    }
    // Service triggers and local ones are sorted together, newest first.
    util::newest_first_by_created_at(triggers);

    Json reply = Json::object();
    reply["ok"] = true;
    reply["triggers"] = Json(std::move(triggers));
    reply["errors"] = std::move(errors);
    co_return reply;
}

}  // namespace resident
