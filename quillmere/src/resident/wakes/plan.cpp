#include "resident/wakes/plan.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "resident/state/state.h"
#include "resident/wakes/eligibility.h"
#include "resident/wakes/handover.h"
#include "util/env.h"
#include "util/saturating.h"

using util::Json;

namespace resident {

namespace {

// A session's untaken items, in queue order.
struct Group {
    std::string key;
    std::vector<const Json*> items;
};

std::vector<Group> group_by_session(const std::vector<Json>& queue) {
    std::vector<Group> groups;
    std::unordered_map<std::string, std::size_t> index;
    for (const Json& item : queue) {
        if (!is_untaken(item) || util::json_str(item, "session").empty()) continue;
        std::string key = session_key(item);
        auto [at, added] = index.try_emplace(key, groups.size());
        if (added) groups.push_back(Group{std::move(key), {}});
        groups[at->second].items.push_back(&item);
    }
    return groups;
}

// The session keys of the subscriptions that a local connection waits on.
std::set<std::string> waited_sessions(const Json& subs, const LocalWaitHolds& holds) {
    std::set<std::string> keys;
    for (const auto& [id, count] : holds) {
        if (count == 0) continue;
        const Json* record = util::field(subs, id);
        if (record != nullptr) keys.insert(session_key(*record));
    }
    return keys;
}

bool told_to_wait(const Group& group, std::int64_t now) {
    return std::ranges::any_of(group.items, [&](const Json* item) {
        const auto next = util::as_i64(util::field(*item, "resumeNextAt"));
        return next && *next > now;
    });
}

// The two ways of one subscription, asked once per planning: the answers
// depend on the record alone (and its folder on disk).
struct Ways {
    util::Result<ResumeView> resume;
    util::Result<ResumeView> courier;
};

// What the planning reads besides the core, each copied under its own lock.
struct Registers {
    std::set<std::string> paused_spaces;
    std::set<std::string> waited;
    std::set<std::string> in_flight;
};

struct Timing {
    std::int64_t quiet;
    std::int64_t gather;
    std::int64_t grace;
};

class Planner {
public:
    Planner(const PersistedState& core, Registers registers, Timing timing, std::int64_t now)
        : core_(core), registers_(std::move(registers)), timing_(timing), now_(now) {}

    std::optional<DeliveryPlan> plan(const Group& group) {
        if (registers_.in_flight.contains(group.key)) return std::nullopt;
        if (registers_.paused_spaces.contains(util::json_str(*group.items.front(), "space"))) return std::nullopt;
        if (registers_.waited.contains(group.key)) return std::nullopt;
        if (told_to_wait(group, now_)) return std::nullopt;

        DeliveryPlan plan;
        plan.session_key = group.key;
        plan.space = util::json_str(*group.items.front(), "space");
        bool has_wake = false;
        std::optional<std::int64_t> oldest, newest;
        for (const Json* item : group.items) {
            if (!choose(*item, plan)) continue;
            const Json* delivery = util::field(*item, "d");
            if (delivery != nullptr && util::json_str(*delivery, "kind") == "wake") has_wake = true;
            if (const auto at = util::as_i64(util::field(*item, "at"))) {
                oldest = std::min(oldest.value_or(*at), *at);
                newest = std::max(newest.value_or(*at), *at);
            }
        }
        if (plan.ids.empty() || !has_wake) return std::nullopt;
        plan.oldest = oldest.value_or(now_);
        const std::int64_t gathered = std::min(util::plus_capped(newest.value_or(now_), timing_.quiet),
                                               util::plus_capped(plan.oldest, timing_.gather));
        if (now_ < util::plus_capped(gathered, timing_.grace)) return std::nullopt;
        return plan;
    }

private:
    // Adds the item to the plan when one of its ways is open.
    bool choose(const Json& item, DeliveryPlan& plan) {
        const std::string sub = util::json_str(item, "sub");
        const Json* record = util::field(core_.subs, sub);
        if (record == nullptr) return false;
        const Ways& ways = ways_of(sub, *record);
        const bool resume = ways.resume.has_value();
        const bool courier = !core_.courier_off && !util::json_set(item, "courierTried") && ways.courier.has_value();
        if (!resume && !courier) return false;

        const std::string id = util::json_str(item, "id");
        if (plan.ids.empty()) {
            plan.sub = sub;
            plan.info = resume ? *ways.resume : *ways.courier;
        }
        plan.ids.push_back(id);
        if (resume) plan.resume_ids.push_back(id);
        if (courier) plan.courier_ids.push_back(id);
        return true;
    }

    const Ways& ways_of(const std::string& sub, const Json& record) {
        auto found = ways_.find(sub);
        if (found == ways_.end())
            found = ways_.emplace(sub, Ways{resume_eligible(record), courier_eligible(record)}).first;
        return found->second;
    }

    const PersistedState& core_;
    Registers registers_;
    Timing timing_;
    std::int64_t now_;
    std::unordered_map<std::string, Ways> ways_;
};

}  // namespace

std::vector<DeliveryPlan> plan_wakes(ResidentState& state) {
    return plan_wakes_at(state, static_cast<std::int64_t>(util::now_ms()));
}

std::vector<DeliveryPlan> plan_wakes_at(ResidentState& state, std::int64_t now) {
    const Timing timing{util::env_ms("QUILLMERE_QUIET_MS", 5000), util::env_ms("QUILLMERE_GATHER_MS", 30000),
                        util::env_ms("QUILLMERE_RESUME_GRACE_MS", 15000)};
    return state.with_state([&](PersistedState& core) {
        std::vector<DeliveryPlan> plans;
        if (core.paused) return plans;
        Registers registers;
        registers.paused_spaces = state.links.with(service_paused_spaces);
        const LocalWaitHolds holds = state.wait_holds.with([](LocalWaitHolds& h) { return h; });
        registers.waited = waited_sessions(core.subs, holds);
        registers.in_flight = state.in_flight.with([](InFlight& in_flight) {
            std::set<std::string> keys;
            for (const auto& [key, pid] : in_flight) keys.insert(key);
            return keys;
        });

        Planner planner(core, std::move(registers), timing, now);
        for (const Group& group : group_by_session(core.queue)) {
            if (auto plan = planner.plan(group)) plans.push_back(std::move(*plan));
        }
        return plans;
    });
}

std::set<std::string> service_paused_spaces(const Links& links) {
    std::set<std::string> paused;
    for (const auto& [space, link] : links)
        if (link.paused) paused.insert(space);
    return paused;
}

}  // namespace resident
