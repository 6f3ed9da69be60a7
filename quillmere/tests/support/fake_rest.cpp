/*
 * Serves a fake of the REST API by keeping, per space name, the accepted tokens and the
 * subscription, trigger and wake records, and answering from them. Both route handlers installed
 * on the FakeService funnel into State::answer, which takes the one mutex, checks the Bearer
 * token, tries the test's scripts newest first and only then dispatches on the path below the
 * space's base. The test-facing methods edit the same State under the same mutex, so records added
 * by a test and those made through POST sit in one list. A single counter numbers subscriptions,
 * triggers and issued tokens alike.
 */
#include "support/fake_rest.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "support/service_catalog.h"
#include "util/addresses.h"
#include "util/encoding.h"
#include "util/env.h"
#include "util/records.h"

using util::Json;

namespace testing_support {

namespace {

// A canned answer that overrides the built-in endpoints for requests it matches.
struct Script {
    std::string method;
    std::string endpoint;
    unsigned status;
    Json body;
    // Set only by script_text; script leaves it empty so the JSON body is sent.
    std::optional<std::string> text;  // answered as it is instead of the JSON body

    FakeResponse response() const { return text ? FakeResponse::text(status, *text) : FakeResponse::json(status, body); }

    bool matches(const std::string& m, const std::string& path) const {
        if (method != "*" && method != m) return false;
        if (endpoint.ends_with('*')) return path.starts_with(std::string_view(endpoint).substr(0, endpoint.size() - 1));
        return path == endpoint;
    }
};

// One space's records, created empty the first time its name is used by any request or test call.
struct Space {
    std::vector<std::string> tokens;
    std::vector<Json> subscriptions;  // in the order made
    std::vector<Json> triggers;
    std::vector<Json> wakes;          // oldest first
};

// The cast to unsigned char keeps std::tolower defined for bytes above 127.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool is_mine(const Json& record) { return util::json_true(record, "mine"); }
bool is_ended(const Json& record) { return util::json_str(record, "state") == "ended"; }

// Filters for the list endpoints: without mine=1 other callers' records stay in, and without
// ended=1 records whose "state" is "ended" are left out.
Json listed(const std::vector<Json>& records, bool mine_only, bool with_ended) {
    Json out = Json::array();
    for (const auto& r : records) {
        if (mine_only && !is_mine(r)) continue;
        if (!with_ended && is_ended(r)) continue;
        out.push_back(r);
    }
    return out;
}

Json message_body(std::string message) {
    Json body = Json::object();
    body["message"] = std::move(message);
    return body;
}

}  // namespace

// Shared by both route lambdas and by FakeRest through shared_ptr, so it lives as long as any
// installed route does.
struct FakeRest::State {
    mutable std::mutex mutex;
    std::map<std::string, Space> spaces;
    std::vector<Script> scripts;
    std::uint64_t next_id = 1;

    // Returns the first record with that id, or null; a pointer into the vector, so it is only
    // good until the vector grows.
    Json* find_subscription(Space& space, const std::string& id) {
        for (auto& s : space.subscriptions) {
            if (util::json_str(s, "id") == id) return &s;
        }
        return nullptr;
    }

    // Runs on the service's I/O thread under the mutex for the whole answer, so test calls block
    // until it returns.
    FakeResponse answer(const std::string& space_id, const std::string& rest, const FakeRequest& request) {
        std::lock_guard lock(mutex);
        // Indexing creates an empty Space for an unknown name; with no tokens it then answers 401.
        Space& space = spaces[space_id];
        const std::string* auth = request.header("Authorization");
        // 7 is the length of "Bearer "; the rest must equal one of the space's tokens exactly.
        const bool authorised =
            auth && auth->starts_with("Bearer ") &&
            std::find(space.tokens.begin(), space.tokens.end(), auth->substr(7)) != space.tokens.end();
        if (!authorised) {
            Json body = message_body("This token is not valid for this space.");
            body["error"] = "unauthorized";
            return FakeResponse::json(401, body);
        }
        // Scripts are checked only after authorisation, so an unauthorised request gets 401 even
        // when scripted; reverse order makes the newest script win.
        for (auto it = scripts.rbegin(); it != scripts.rend(); ++it) {
            if (it->matches(request.method, rest)) return it->response();
        }
        // Missing query keys read as empty text, so "mine" and "ended" are true only when exactly
        // "1".
        auto query = util::query_pairs(request.query);
        const bool mine_only = query["mine"] == "1";
        const bool with_ended = query["ended"] == "1";
        const std::string& m = request.method;

        if (rest == "/subscriptions" && m == "POST") return create(space, request.json());
        if (rest == "/subscriptions" && m == "GET") {
            Json body = Json::object();
            body["subscriptions"] = listed(space.subscriptions, mine_only, with_ended);
            return FakeResponse::json(200, body);
        }
        if (rest.starts_with("/subscriptions/")) {
            // 15 is the length of "/subscriptions/"; the id after it is percent-decoded before
            // lookup.
            return one_subscription(space, m, util::form_decode(std::string_view(rest).substr(15)), request.json());
        }
        if (rest == "/triggers" && m == "POST") return create_trigger(space, request.json());
        // Checked before GET "/triggers", which cannot clash because "/triggers" has no trailing
        // slash.
        if (rest.starts_with("/triggers/")) {
            // 10 is the length of "/triggers/".
            return one_trigger(space, m, util::form_decode(std::string_view(rest).substr(10)), request.json());
        }
        if (rest == "/triggers" && m == "GET") {
            Json body = Json::object();
            body["triggers"] = listed(space.triggers, mine_only, with_ended);
            return FakeResponse::json(200, body);
        }
        if (rest == "/wakes" && m == "GET") return wakes(space, query, mine_only);
        if (rest == "/catalog" && m == "GET") return FakeResponse::json(200, fake_catalog(query["platform"]));
        // Lists a test scripts when it needs their content.
        for (const char* listed_only : {"sources", "entities", "events"}) {
            // Each of "/sources", "/entities" and "/events" answers an empty array under its own
            // key, whatever the query.
            if (rest == std::string("/") + listed_only && m == "GET") {
                return FakeResponse::json(200, Json{{listed_only, Json::array()}});
            }
        }
        // Any other path or method falls through to 404, including wrong methods on the list
        // endpoints.
        return FakeResponse::json(404, message_body("No such endpoint: " + m + " " + rest));
    }

    // Builds the record from the request body with defaults: kind "wait", delivery "auto", and
    // timeout_s 1500 seconds, so with now at 1000 ms expiresAt is 1000 + 1500000 = 1501000.
    FakeResponse create(Space& space, const Json& asked) {
        const auto now = static_cast<std::int64_t>(util::now_ms());
        Json s = Json::object();
        // The counter is shared with triggers and tokens, so after one issued token the first
        // subscription is "wsub0002".
        s["id"] = fmt::format("wsub{:04}", next_id++);  // shaped like the service's ids
        s["state"] = "active";
        s["kind"] = util::json_str(asked, "kind").empty() ? "wait" : util::json_str(asked, "kind");
        for (const char* key : {"session", "agent", "why", "filter"}) {
            // Copied only when present in the body; absent keys stay absent from the record.
            if (const Json* v = util::field(asked, key)) s[key] = *v;
        }
        s["delivery"] = util::json_str(asked, "delivery").empty() ? "auto" : util::json_str(asked, "delivery");
        s["createdAt"] = now;
        s["expiresAt"] = now + util::json_i64(asked, "timeout_s", 1500) * 1000;
        s["mine"] = true;
        space.subscriptions.push_back(s);
        Json body = Json::object();
        body["subscription"] = s;
        return FakeResponse::json(201, body);
    }

    FakeResponse create_trigger(Space& space, const Json& asked) {
        const auto now = static_cast<std::int64_t>(util::now_ms());
        Json t = Json::object();
        // Same shared counter: with next_id 5 this gives "gtr00005".
        t["id"] = fmt::format("gtr{:05}", next_id++);  // shaped like the service's trigger ids
        t["name"] = util::field_or_null(asked, "name");
        // Any repeat other than exactly "each", including none, becomes "once".
        t["repeat"] = util::json_str(asked, "repeat") == "each" ? "each" : "once";
        t["createdAt"] = now;
        // Default lifetime 2592000 seconds, so with now at 1000 ms expiresAt is 2592001000.
        t["expiresAt"] = now + util::json_i64(asked, "expires_in", 2592000) * 1000;
        t["state"] = "active";
        t["mine"] = true;
        space.triggers.push_back(t);
        Json body = Json::object();
        body["trigger"] = t;
        return FakeResponse::json(201, body);
    }

    // The loop keeps the last live record with the id, so an ended record with the same id is
    // skipped and an id whose records have all ended answers 404. Unlike subscriptions, "mine" is
    // not checked.
    FakeResponse one_trigger(Space& space, const std::string& method, const std::string& id, const Json& asked) {
        Json* t = nullptr;
        for (auto& trigger : space.triggers) {
            if (util::json_str(trigger, "id") == id && !is_ended(trigger)) t = &trigger;
        }
        if (!t) return FakeResponse::json(404, message_body("There is no trigger " + id + "."));
        // PATCH sets "paused" when the body's "paused" is true and "active" otherwise, including
        // on a paused trigger.
        if (method == "DELETE") (*t)["state"] = "ended";
        else if (method == "PATCH") (*t)["state"] = util::json_true(asked, "paused") ? "paused" : "active";
        else return FakeResponse::json(405, message_body("Not allowed."));
        Json body = Json::object();
        body["trigger"] = *t;
        return FakeResponse::json(200, body);
    }

    // GET shows any record with the id, ended or another caller's; DELETE and PATCH act only on
    // the caller's own live record and answer 404 otherwise.
    FakeResponse one_subscription(Space& space, const std::string& method, const std::string& id,
                                  const Json& asked) {
        Json* s = find_subscription(space, id);
        // Built up front because several branches share it.
        const FakeResponse missing = FakeResponse::json(404, message_body("There is no subscription " + id + "."));
        if (method == "GET") {
            if (!s) return missing;
            Json body = Json::object();
            body["subscription"] = *s;
            return FakeResponse::json(200, body);
        }
        if (!s || !is_mine(*s) || is_ended(*s)) return missing;
        if (method == "DELETE") {
            (*s)["state"] = "ended";
            Json body = Json::object();
            body["ok"] = true;
            return FakeResponse::json(200, body);
        }
        if (method == "PATCH") {
            // Only a paused record with "resume" true changes; any other PATCH returns the record
            // as it is.
            if (util::json_true(asked, "resume") && util::json_str(*s, "state") == "paused") (*s)["state"] = "active";
            Json body = Json::object();
            body["subscription"] = *s;
            return FakeResponse::json(200, body);
        }
        return FakeResponse::json(405, message_body("Not allowed."));
    }

    // Default limit 20; a limit that is not a number parses as 0 and yields an empty list. The
    // limit counts matches, not records scanned.
    FakeResponse wakes(const Space& space, util::QueryMap& query, bool mine_only) {
        std::size_t limit = 20;
        if (!query["limit"].empty()) limit = std::strtoul(query["limit"].c_str(), nullptr, 10);
        std::vector<std::string> words;
        std::string q = lower(query["q"]);
        // Splits q on single spaces and drops empty pieces: "Door  Open" lowers to "door  open"
        // and gives "door" (at 0 to 4), nothing (at 5), then "open" (at 6 to 10).
        for (std::size_t at = 0; at < q.size();) {
            const auto end = std::min(q.find(' ', at), q.size());
            if (end > at) words.push_back(q.substr(at, end - at));
            at = end + 1;
        }
        Json out = Json::array();
        // Walks from the back, so the last added wake comes first; ended wakes are not filtered
        // here.
        for (auto it = space.wakes.rbegin(); it != space.wakes.rend() && out.size() < limit; ++it) {
            if (mine_only && !is_mine(*it)) continue;
            // Words are looked for in the whole serialised record, keys included, so a word like
            // "state" matches every wake that has that key; with no words every wake matches.
            const std::string text = lower(util::dump(*it));
            const bool found = std::all_of(words.begin(), words.end(),
                                           [&](const std::string& w) { return text.find(w) != std::string::npos; });
            if (found) out.push_back(*it);
        }
        Json body = Json::object();
        body["wakes"] = out;
        return FakeResponse::json(200, body);
    }
};

// The lambdas hold their own copy of the shared pointer, so a route still answers correctly if
// called after this object is gone.
FakeRest::FakeRest(FakeService& service) : state_(std::make_shared<State>()) {
    auto state = state_;
    service.route_prefix("*", "/v1/personal/", [state](const FakeRequest& request) {
        // Keeps the slash after "/v1/personal": "/v1/personal/wakes" becomes "/wakes".
        return state->answer("personal", request.path.substr(std::string_view("/v1/personal").size()), request);
    });
    service.route_prefix("*", "/v1/t/", [state](const FakeRequest& request) {
        // 6 is the length of "/v1/t/": "/v1/t/acme/wakes" leaves "acme/wakes", the team is "acme"
        // and the rest is "/wakes".
        std::string_view rest = std::string_view(request.path).substr(6);
        const auto slash = rest.find('/');
        // A bare "/v1/t/acme" has no slash after the team, so no space is looked up and no token
        // is checked.
        if (slash == std::string_view::npos) return FakeResponse::json(404, message_body("No team in the path."));
        return state->answer(std::string(rest.substr(0, slash)), std::string(rest.substr(slash)), request);
    });
}

FakeRest::~FakeRest() = default;

// Builds header, claims and an empty signature, each base64url-encoded and joined by dots, and
// registers it for the space. "n" takes a value from the shared counter, so each token differs and
// later ids skip a number.
std::string FakeRest::issue_token(const std::string& space) {
    std::lock_guard lock(state_->mutex);
    Json claims = Json::object();
    claims["team"] = space;
    claims["n"] = state_->next_id++;
    std::string token = util::base64url(R"({"alg":"none"})") + "." + util::base64url(util::dump(claims)) + ".";
    state_->spaces[space].tokens.push_back(token);
    return token;
}

// No check or deduplication; adding the same token twice is harmless since lookup only needs one
// match.
void FakeRest::accept_token(const std::string& space, const std::string& token) {
    std::lock_guard lock(state_->mutex);
    state_->spaces[space].tokens.push_back(token);
}

// Clears tokens of spaces that exist now; a space first used later starts with none anyway.
void FakeRest::forget_tokens() {
    std::lock_guard lock(state_->mutex);
    for (auto& [id, space] : state_->spaces) space.tokens.clear();
}

// Stored as given, without defaults or checks; the record needs a text "id" to be found by id.
void FakeRest::add_subscription(const std::string& space, Json subscription) {
    std::lock_guard lock(state_->mutex);
    state_->spaces[space].subscriptions.push_back(std::move(subscription));
}

void FakeRest::add_trigger(const std::string& space, Json trigger) {
    std::lock_guard lock(state_->mutex);
    state_->spaces[space].triggers.push_back(std::move(trigger));
}

void FakeRest::add_wake(const std::string& space, Json wake) {
    std::lock_guard lock(state_->mutex);
    state_->spaces[space].wakes.push_back(std::move(wake));
}

// Uses find rather than indexing, so asking about an unknown space creates nothing; returns a copy
// of the record.
std::optional<Json> FakeRest::subscription(const std::string& space, const std::string& id) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->spaces.find(space);
    if (it == state_->spaces.end()) return std::nullopt;
    if (Json* s = state_->find_subscription(it->second, id)) return *s;
    return std::nullopt;
}

void FakeRest::script(std::string method, std::string endpoint, unsigned status, Json body) {
    std::lock_guard lock(state_->mutex);
    // The optional text stays empty, so the JSON body is answered.
    state_->scripts.push_back({std::move(method), std::move(endpoint), status, std::move(body)});
}

void FakeRest::script_text(std::string method, std::string endpoint, unsigned status, std::string text) {
    std::lock_guard lock(state_->mutex);
    // The null JSON body is never sent because the text is set.
    state_->scripts.push_back({std::move(method), std::move(endpoint), status, Json(), std::move(text)});
}

void FakeRest::clear_scripts() {
    std::lock_guard lock(state_->mutex);
    state_->scripts.clear();
}

}  // namespace testing_support
