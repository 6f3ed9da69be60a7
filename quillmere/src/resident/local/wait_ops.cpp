/*
 * Carries out the resident's subscription ops against the service and against the state's "subs"
 * records, keyed by subscription id. Subscribe and hold record the subscription through add_wait
 * and tie it to the caller's session. They then go through held_set_changed, which saves, sends
 * the held set to the service and announces the change, in that order. Cancel ends a local record,
 * asking the service first when signed in; a subscription with no record here is deleted on the
 * service, and this space's own list is fetched again. Resume asks the service to resume and
 * clears the local "paused" mark.
 */
#include "resident/local/wait_ops.h"

#include <fmt/format.h>

#include "resident/local/ops.h"
#include "resident/service/service_request.h"
#include "resident/state/messages.h"
#include "resident/state/state.h"
#include "resident/wakes/sessions.h"
#include "util/addresses.h"
#include "util/computer_words.h"
#include "util/env.h"
#include "util/log.h"
#include "util/records.h"

using util::Json;

namespace resident {

namespace {

// "/subscriptions/{id}" with the id kept inside its one path segment.
std::string subscription_path(std::string_view id) { return "/subscriptions/" + util::path_segment(id); }


// An empty id would name the whole collection of subscriptions, and so would
// one made only of dots: servers read "." and ".." (escaped or not) as the
// path's own dot segments.
bool names_no_subscription(std::string_view id) { return id.find_first_not_of('.') == std::string_view::npos; }

Json no_id_given() { return refusal("No wait or subscription id was given."); }

// A refusal that carries the service's status, and an error code when given.
Json status_refusal(unsigned status, std::string_view error, std::string message) {
    // Unlike a plain refusal, it keeps the service's status, so a caller can tell a 404 from other
    // refusals; an empty error code leaves the "error" key out.
    Json reply = Json::object();
    reply["ok"] = false;
    reply["status"] = status;
    if (!error.empty()) reply["error"] = std::string(error);
    reply["message"] = std::move(message);
    return reply;
}

// The answer body's "message" when it is a text, else the fallback.
std::string service_message(const Json& body, std::string fallback) {
    // Falls back when "message" is missing or is not a string, so the refusal always carries some
    // text.
    auto message = util::as_str(util::field(body, "message"));
    return message ? *message : std::move(fallback);
}

// The caller's own session block ("local"), null when it sent none.
Json local_of(const Json& request) {
    // A missing block gives null, and session_agent receives that unchanged.
    const Json* local = util::field(request, "local");
    return local ? *local : Json();
}

// True only when a record with this id exists and belongs to the same space; a record of another
// space counts as not known here, so hold looks it up on the service and cancel takes its remote
// path.
bool known_here(ResidentState& state, const std::string& sub, const std::string& space) {
    return state.read_state([&](const PersistedState& p) { return same_space(util::field(p.subs, sub), space); });
}

}  // namespace

// The save comes before the service is told and before listeners hear of the change; the ticket of
// that save is returned so the op's reply can carry it.
SaveTicket held_set_changed(ResidentState& state, const std::string& space) {
    const SaveTicket ticket = save_state(state);
    send_hold(state, space);
    changed(state);
    return ticket;
}

// A null record is never in any space.
bool same_space(const Json* record, std::string_view space) {
    return record && util::json_str(*record, "space") == space;
}

void add_wait(ResidentState& state, std::string_view space, const Json& subscription) {
    const std::string id = util::json_str(subscription, "id");
    // Anything that is not an object, or that has no id, records nothing and leaves the state
    // untouched.
    if (!subscription.is_object() || id.empty()) return;
    Json record = Json::object();
    record["space"] = std::string(space);
    record["kind"] = util::json_str(subscription, "kind");
    // Fields the service leaves out become null, so every record built here has the same keys.
    record["session"] = util::pointer_or_null(subscription, "/session/id");
    record["folder"] = util::pointer_or_null(subscription, "/session/folder");
    record["agent"] = util::pointer_or_null(subscription, "/agent");
    record["why"] = util::pointer_or_null(subscription, "/why");
    record["delivery"] = util::pointer_or_null(subscription, "/delivery");
    record["createdAt"] = util::pointer_or_null(subscription, "/createdAt");
    record["expiresAt"] = util::pointer_or_null(subscription, "/expiresAt");
    // A subscription the service already reports as ended is stamped with this computer's current
    // time, not with a time from the service.
    record["ended"] = util::json_str(subscription, "state") == "ended" ? Json(static_cast<std::int64_t>(util::now_ms())) : Json();
    // Replaces any earlier record of the id wholesale, so local marks such as "elsewhere",
    // "paused" or "endedWhy" on it are dropped.
    state.with_state([&](PersistedState& p) { p.subs[id] = std::move(record); });
}

Task<OpReply> op_subscribe(std::shared_ptr<ResidentState> state, std::string team, Json request) {
    auto space = resolve_space(*state, team);
    // With no signed-in space for the team, the op ends before any request is sent.
    if (!space) co_return not_signed_in(team);
    std::optional<Json> body;
    if (const Json* given = util::field(request, "body")) body = *given;

    std::string method = "POST", path = "/subscriptions";
    auto answer = co_await service_request(state, *space, method, path, std::move(body));
    if (!answer) co_return refusal(answer.error());
    std::optional<SaveTicket> change;
    // Only 201 leads to a local record; any other status is passed back inside a reply that still
    // says ok, with no save and no ticket.
    if (answer->status == 201) {
        const Json* sub = util::field(answer->body, "subscription");
        add_wait(*state, *space, sub ? *sub : Json());
        session_agent(*state, sub ? util::json_str(*sub, "id") : std::string(), local_of(request));
        change = held_set_changed(*state, *space);
    }
    Json reply = Json::object();
    reply["ok"] = true;
    reply["space"] = *space;
    reply["status"] = answer->status;
    reply["body"] = std::move(answer->body);
    // change is set only when a subscription was recorded, so only then does the reply carry a
    // save ticket.
    co_return service_work_reply(std::move(reply), change);
}

Task<OpReply> op_hold(std::shared_ptr<ResidentState> state, std::string team, Json request) {
    auto space = resolve_space(*state, team);
    if (!space) co_return not_signed_in(team);
    const std::string sub = util::json_str(request, "sub");
    // An empty id, or one of only dots, is refused before it can become a path that names the
    // whole collection.
    if (names_no_subscription(sub)) co_return no_id_given();

    // A subscription not recorded for this space is fetched from the service and adopted only when
    // the service marks it "mine"; any status other than 200 is reported as not found.
    if (!known_here(*state, sub, *space)) {
        std::string method = "GET", path = subscription_path(sub);
        std::optional<Json> no_body;
        auto answer = co_await service_request(state, *space, method, path, no_body);
        if (!answer) co_return refusal(answer.error());
        if (answer->status != 200) {
            co_return Json::object({{"ok", false},
                                    {"error", "not_found"},
                                    {"message", fmt::format("There is no wait or subscription {} in this team.", sub)}});
        }
        const Json* found = util::field(answer->body, "subscription");
        if (!found || !util::json_true(*found, "mine")) {
            co_return Json::object(
                {{"ok", false},
                 {"error", "not_yours"},
                 {"message", fmt::format("{} isn't one of your waits or subscriptions in this team.", sub)}});
        }
        add_wait(*state, *space, *found);
    }

    state->with_state([&](PersistedState& p) {
        // Checking contains first avoids adding a null entry for a missing id, which operator[] on
        // an object would do.
        if (p.subs.contains(sub) && p.subs[sub].is_object()) p.subs[sub].erase("elsewhere");
    });
    session_agent(*state, sub, local_of(request));
    const SaveTicket change = held_set_changed(*state, *space);
    // Read back after the save; a record without expiresAt, or no record at all, gives null.
    const Json expires = state->read_state([&](const PersistedState& p) {
        const Json* record = util::field(p.subs, sub);
        return record ? util::field_or_null(*record, "expiresAt") : Json();
    });
    Json reply = Json::object();
    reply["ok"] = true;
    reply["space"] = *space;
    reply["sub"] = sub;
    reply["expiresAt"] = expires;
    co_return OpReply(std::move(reply), change);
}

Task<OpReply> op_cancel(std::shared_ptr<ResidentState> state, std::string, Json request) {
    // The space comes from the request through record_space; the team argument is not used.
    const std::string space = record_space(*state, request);
    const std::string sub = util::json_str(request, "sub");
    if (names_no_subscription(sub)) co_return no_id_given();

    // A subscription recorded here is ended locally even when the service can't be asked: status
    // stays 0 when this space is not signed in.
    if (known_here(*state, sub, space)) {
        unsigned status = 0;
        if (signed_in(*state, space)) {
            std::string method = "DELETE", path = subscription_path(sub);
            std::optional<Json> no_body;
            auto answer = co_await service_request(state, space, method, path, no_body);
            if (!answer) co_return refusal(answer.error());
            status = answer->status;
        }
        // 0 (not asked), 200 and 404 (already gone on the service) all end the local record; any
        // other status returns with the record untouched.
        if (status != 0 && status != 200 && status != 404) {
            co_return status_refusal(status, "", fmt::format("The service refused to cancel it ({}).", status));
        }
        const std::int64_t now = static_cast<std::int64_t>(util::now_ms());
        state->with_state([&](PersistedState& p) {
            if (!p.subs.contains(sub) || !p.subs[sub].is_object()) return;
            util::set_key(p.subs[sub], "ended", now);
            util::set_key(p.subs[sub], "endedWhy", "cancelled");
        });
        util::log_line(space, fmt::format("cancelled {} from this computer", sub));
        const SaveTicket change = held_set_changed(*state, space);
        co_return OpReply(Json::object({{"ok", true}, {"space", space}, {"status", status}}), change);
    }

    // With no local record, only the service can cancel the subscription, so being signed in is
    // required.
    if (!signed_in(*state, space)) {
        co_return Json::object({{"ok", false},
                                {"error", "not_signed_in"},
                                {"message", fmt::format("This {} isn\u2019t signed in to that team any more.",
                                                         util::computer_word)}});
    }
    std::string method = "DELETE", path = subscription_path(sub);
    std::optional<Json> no_body;
    auto answer = co_await service_request(state, space, method, path, no_body);
    if (!answer) co_return refusal(answer.error());
    // Nothing is changed or saved locally here, so the reply carries no ticket; the space's own
    // subscriptions are fetched again after the delete.
    if (answer->status == 200) {
        util::log_line(space, fmt::format("cancelled {} (held by another client) from this computer", sub));
        co_await fetch_own_subscriptions(state, space);
        co_return Json::object({{"ok", true}, {"space", space}, {"status", 200}});
    }
    if (answer->status == 404) {
        co_return status_refusal(404, "not_found", "It isn\u2019t one of yours, or it has already ended.");
    }
    // The service's own message is preferred over the generic text.
    co_return status_refusal(
        answer->status, "",
        service_message(answer->body, fmt::format("The service refused to cancel it ({}).", answer->status)));
}

Task<OpReply> op_resume(std::shared_ptr<ResidentState> state, std::string, Json request) {
    const std::string space = record_space(*state, request);
    const std::string sub = util::json_str(request, "sub");
    if (names_no_subscription(sub)) co_return no_id_given();

    std::string method = "PATCH", path = subscription_path(sub);
    std::optional<Json> body = Json::object({{"resume", true}});
    auto answer = co_await service_request(state, space, method, path, body);
    if (!answer) co_return refusal(answer.error());
    // Any status other than 200 stops the op before the local record is touched.
    if (answer->status != 200) {
        co_return status_refusal(answer->status, "",
                                 service_message(answer->body, fmt::format("The service refused it ({}).", answer->status)));
    }
    // recorded is false when no object record exists for the id; in that case nothing is erased.
    const bool recorded = state->with_state([&](PersistedState& p) {
        if (!p.subs.contains(sub) || !p.subs[sub].is_object()) return false;
        p.subs[sub].erase("paused");
        return true;
    });
    util::log_line(space, fmt::format("resumed {} (the loop guard had paused it)", sub));
    // A subscription not recorded here changes nothing of this computer's.
    std::optional<SaveTicket> change;
    // changed still runs after the refetch, whether or not anything was saved.
    if (recorded) change = save_state(*state);
    co_await fetch_own_subscriptions(state, space);
    changed(*state);
    co_return OpReply(Json::object({{"ok", true}, {"space", space}}), change);
}

}  // namespace resident
