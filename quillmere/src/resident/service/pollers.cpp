/*
 * Runs the periodic pulls from the service and the spaces refresh. refresh_waits_loop and
 * history_loop walk the live spaces one request after another, writing into the list cache and the
 * per-space wake times. refresh_spaces asks the site for the spaces the person could connect and
 * replaces the offered list under its lock, announcing names not offered before. Each loop first
 * sleeps a delay read from the environment; a failed or non-200 answer is skipped and the previous
 * values stay.
 */
#include "resident/service/pollers.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "resident/service/list_cache.h"
#include "resident/service/service_request.h"
#include "resident/state/state.h"
#include "resident/tokens/refresh.h"
#include "util/addresses.h"
#include "util/env.h"
#include "util/http.h"
#include "util/log.h"
#include "util/tasks.h"

namespace resident {

using util::Json;

namespace {

// Six hours: 6 × 3600 × 1000 = 21,600,000 ms.
constexpr std::int64_t kSpacesEveryMs = 21'600'000;
constexpr auto kSpacesLimit = std::chrono::seconds(20);

// The floor keeps an environment value from making a loop spin; QUILLMERE_WAITS_EVERY_MS=100 with
// least 2000 gives 2000.
std::int64_t period(std::string_view name, std::int64_t fallback, std::int64_t least) {
    return std::max(util::env_ms(name, fallback), least);
}

const Json& array_or_empty(const Json* value) {
    // A function-local static, so the reference returned stays valid after the call.
    static const Json empty = Json::array();
    return value && value->is_array() ? *value : empty;
}

Task<void> refresh_waits_of(std::shared_ptr<ResidentState> state, std::string space) {
    // The two requests are independent: a failed subscriptions call does not stop the triggers
    // call, and each list is cached only on a 200, so a failure keeps the previous cached list.
    auto subs = co_await service_request(state, space, "GET", "/subscriptions?mine=1", std::nullopt);
    if (subs && subs->status == 200) {
        cache_own_subscriptions(*state, space, array_or_empty(util::field(subs->body, "subscriptions")));
    }
    auto triggers = co_await service_request(state, space, "GET", "/triggers?mine=1", std::nullopt);
    if (triggers && triggers->status == 200) {
        cache_put(*state, space, "triggers", live_ids(array_or_empty(util::field(triggers->body, "triggers"))));
    }
}

// Stores the space's newest own wake time; true when it is new or differs.
bool keep_wake_time(ResidentState& state, const std::string& space, std::int64_t at) {
    return state.service_wake_times.with([&](ServiceWakeTimes& times) {
        // try_emplace inserts only when the space has no entry: first 1000 is stored (true), 1000
        // again gives false, 1200 overwrites (true).
        auto [entry, made] = times.try_emplace(space, at);
        if (made) return true;
        if (entry->second == at) return false;
        entry->second = at;
        return true;
    });
}

bool same_list(const std::vector<Json>& a, const std::vector<Json>& b) {
    // std::equal compares position by position, so the same entries in another order count as a
    // different list.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), util::strict_equal);
}

void withdraw_offers(ResidentState& state) {
    // Only a non-empty list signals, so repeated calls with no live spaces stay quiet.
    const bool had = state.offered_spaces.with([](std::vector<Json>& offered) {
        const bool any = !offered.empty();
        offered.clear();
        return any;
    });
    if (had) changed(state);
}

}  // namespace

std::vector<Json> merge_by_id(const Json& spaces, const std::vector<std::string>& known,
                              const std::vector<std::string>& signed_out) {
    std::vector<Json> out;
    for (const auto& space : array_or_empty(&spaces)) {
        auto id = util::as_str(util::field(space, "id"));
        if (!space.is_object() || !id || id->empty() || std::ranges::find(known, *id) != known.end()) continue;
        const Json* name = util::field(space, "name");
        const Json* slug = util::field(space, "slug");
        Json entry = Json::object();
        entry["id"] = *id;
        entry["name"] = name ? *name : Json(nullptr);
        entry["slug"] = slug ? *slug : Json(nullptr);
        // With known ["a"], signed_out ["b"] and the site listing a, b, c: a is skipped, b gets
        // "new" false, c gets "new" true.
        entry["new"] = std::ranges::find(signed_out, *id) == signed_out.end();
        out.push_back(std::move(entry));
    }
    return out;
}

std::vector<std::string> names_of(const std::vector<Json>& fresh, const std::vector<Json>& current) {
    std::vector<std::string> names;
    for (const auto& entry : fresh) {
        const std::string id = util::json_str(entry, "id");
        // "personal" may still be offered but is never announced.
        if (!util::json_true(entry, "new") || id == "personal") continue;
        const bool listed = std::ranges::any_of(current, [&](const Json& old) { return util::json_str(old, "id") == id; });
        // Matching ids against the current offered list means a space is announced only in the
        // round it first appears.
        if (!listed) names.push_back(util::json_str(entry, "name"));
    }
    return names;
}

Json live_ids(const Json& records) {
    Json ids = Json::array();
    for (const auto& record : array_or_empty(&records)) {
        // A record without a "state" of "ended" counts as live.
        if (util::json_str(record, "state") == "ended") continue;
        ids.push_back(util::json_str(record, "id"));
    }
    return ids;
}

Task<void> refresh_waits_loop(std::shared_ptr<ResidentState> state) {
    // The first delay has no floor, unlike the periods, so it can be zero.
    co_await util::sleep_ms(util::env_ms("QUILLMERE_WAITS_FIRST_MS", 8000));
    for (;;) {
        for (const auto& space : live_spaces(*state)) {
            // The round takes as long as all its requests together, since each awaits the one
            // before.
            if (!signed_in(*state, space)) continue;
            co_await refresh_waits_of(state, space);
        }
        co_await util::sleep_ms(period("QUILLMERE_WAITS_EVERY_MS", 120'000, 2000));
    }
}

Task<void> history_loop(std::shared_ptr<ResidentState> state) {
    co_await util::sleep_ms(util::env_ms("QUILLMERE_HISTORY_FIRST_MS", 20'000));
    for (;;) {
        bool any_changed = false;
        for (const auto& space : live_spaces(*state)) {
            auto answer = co_await service_request(state, space, "GET", "/wakes?mine=1&limit=1", std::nullopt);
            if (!answer || answer->status != 200) continue;
            // Only the first listed wake's "at" is read; a missing or non-integer value changes
            // nothing.
            auto at = util::as_i64(util::pointer(answer->body, "/wakes/0/at"));
            if (at && keep_wake_time(*state, space, *at)) any_changed = true;
        }
        // One change signal per round, however many spaces moved.
        if (any_changed) changed(*state);
        co_await util::sleep_ms(period("QUILLMERE_HISTORY_EVERY_MS", 600'000, 5000));
    }
}

Task<void> refresh_spaces_loop(std::shared_ptr<ResidentState> state) {
    co_await util::sleep_ms(util::env_ms("QUILLMERE_SPACES_FIRST_MS", 15'000));
    for (;;) {
        // The period here is fixed, not read from the environment.
        co_await refresh_spaces(state);
        co_await util::sleep_ms(kSpacesEveryMs);
    }
}

Task<void> refresh_spaces(std::shared_ptr<ResidentState> state) {
    // The spaces that already have a grant; merge_by_id leaves these out of the offers.
    auto known = state->read_state([](const PersistedState& p) {
        std::vector<std::string> ids;
        for (const auto& [id, grant] : p.grants.items()) ids.push_back(id);
        return ids;
    });
    const auto live = live_spaces(*state);
    if (live.empty()) {
        withdraw_offers(*state);
        co_return;
    }
    // Only the first live space is asked; its site and token carry the one request.
    const std::string asking = live.front();
    const std::string site(util::without_trailing_slashes(space_site(*state, asking)));
    auto token = co_await refresh_token(state, asking, false);
    // Without a token nothing is requested and the offered list stays as it was.
    if (!token) co_return;

    util::HttpRequest request;
    request.url = site + "/api/oauth/spaces";
    request.headers = {{"Authorization", "Bearer " + *token}, {"Accept", "application/json"}};
    request.time_limit = kSpacesLimit;
    auto answer = co_await util::http_client().send(std::move(request));
    if (!answer) co_return;

    std::vector<Json> fresh;
    if (answer->status == 200) {
        auto signed_out = state->read_state([](const PersistedState& p) { return p.signed_out; });
        // An unparsable body becomes null, which yields no spaces and so an empty offered list.
        Json body = util::parse_json(answer->body).value_or(Json(nullptr));
        fresh = merge_by_id(array_or_empty(util::field(body, "spaces")), known, signed_out);
    } else if (answer->status != 403) {
        co_return;
    }

    auto names = state->offered_spaces.with([&](std::vector<Json>& offered) -> std::optional<std::vector<std::string>> {
        // An unchanged list means no log line, no notice and no change signal.
        if (same_list(fresh, offered)) return std::nullopt;
        auto announced = names_of(fresh, offered);
        // Names are computed and the list replaced in one lock hold, so an overlapping refresh
        // sees the new list and cannot announce the same names again.
        offered = fresh;
        return announced;
    });
    if (!names) co_return;
    if (!names->empty()) {
        util::log_line("", fmt::format("not connected here yet: {}", fmt::join(*names, ", ")));
        Json notice_object = Json::object();
        notice_object["kind"] = "new_spaces";
        notice_object["names"] = *names;
        notice(*state, std::move(notice_object));
    }
    // Signals even when nothing is announced, e.g. when a space dropped out of the offers.
    changed(*state);
}

Task<void> spaces_refresh_later(std::shared_ptr<ResidentState> state, std::int64_t delay_ms) {
    co_await util::sleep_ms(delay_ms);
    co_await refresh_spaces(state);
}

}  // namespace resident
