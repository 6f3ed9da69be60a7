/*
 * Decides which queued wakes are due, from one read of the state per call. Untaken queue items are
 * grouped by "space:session" in queue order. A group is passed over while it is in flight, paused,
 * waited on locally or told to wait; otherwise it becomes a DeliveryPlan of the items whose
 * subscription can be resumed or reached by courier. A plan is returned only when a chosen item is
 * a wake and its gathering window plus grace has passed. Planner caches each subscription's two
 * eligibility answers across groups.
 */
#include "resident/wakes/plan.h"

#include <algorithm>
#include <unordered_map>

#include "resident/state/state.h"
#include "resident/wakes/eligibility.h"
#include "resident/wakes/handover.h"
#include "util/env.h"
#include "util/saturating.h"

using util::Json;

namespace resident {

namespace {

// The text of a string value; empty for any other.
std::string_view text_of(const Json& value) {
    // The view points into the queue item, so ItemFacts must not outlive the queue it was read
    // from; the plans copy what they keep.
    return value.is_string() ? std::string_view(value.get_ref<const std::string&>()) : std::string_view();
}

// What the planning reads of a queue item, in one pass over its keys: the
// planner runs twice a second over the whole queue.
struct ItemFacts {
    const Json* item = nullptr;
    std::string_view id, space, sub, session;
    std::optional<std::int64_t> at, next_at;
    bool untaken = true, wake = false, courier_tried = false;
};

ItemFacts facts_of(const Json& item) {
    ItemFacts facts;
    facts.item = &item;
    // A non-object item keeps the defaults: untaken but with an empty session, so grouping drops
    // it.
    if (!item.is_object()) return facts;
    // A missing "takenAt" leaves the item untaken, like a null one. "courierTried" counts only
    // when non-null, and "wake" comes from the "kind" inside "d".
    for (const auto& [key, value] : item.items()) {
        if (key == "id") facts.id = text_of(value);
        else if (key == "space") facts.space = text_of(value);
        else if (key == "sub") facts.sub = text_of(value);
        else if (key == "session") facts.session = text_of(value);
        else if (key == "at") facts.at = util::as_i64(&value);
        else if (key == "resumeNextAt") facts.next_at = util::as_i64(&value);
        else if (key == "takenAt") facts.untaken = value.is_null();
        else if (key == "courierTried") facts.courier_tried = !value.is_null();
        else if (key == "d") facts.wake = util::json_str(value, "kind") == "wake";
    }
    return facts;
}

// A session's untaken items, in queue order.
struct Group {
    std::string key;
    std::vector<ItemFacts> items;
};

std::vector<Group> group_by_session(const std::vector<Json>& queue) {
    std::vector<Group> groups;
    std::unordered_map<std::string, std::size_t> index;
    for (const Json& item : queue) {
        ItemFacts facts = facts_of(item);
        // Taken items and items without a session never form a group.
        if (!facts.untaken || facts.session.empty()) continue;
        std::string key;
        key.reserve(facts.space.size() + 1 + facts.session.size());
        // The group key becomes plan.session_key and is what the in-flight and waited sets are
        // checked against.
        key.append(facts.space).append(":").append(facts.session);
        // The first item of a session fixes its group's place, so groups come out in the order
        // their sessions first appear in the queue.
        auto [at, added] = index.try_emplace(std::move(key), groups.size());
        if (added) groups.push_back(Group{at->first, {}});
        groups[at->second].items.push_back(facts);
    }
    return groups;
}

// The session keys of the subscriptions that a local connection waits on.
std::set<std::string> waited_sessions(const Json& subs, const LocalWaitHolds& holds) {
    std::set<std::string> keys;
    for (const auto& [id, count] : holds) {
        // Only holds with a nonzero count block, and a hold whose subscription record is gone
        // blocks nothing.
        if (count == 0) continue;
        const Json* record = util::field(subs, id);
        if (record != nullptr) keys.insert(session_key(*record));
    }
    return keys;
}

bool told_to_wait(const Group& group, std::int64_t now) {
    // One item told to come back later holds back its whole session.
    return std::ranges::any_of(group.items, [&](const ItemFacts& item) { return item.next_at && *item.next_at > now; });
}

// The two ways of one subscription, asked at most once per planning: the
// answers depend on the record alone (and its folder on disk).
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
    // Keys and records are views into core.subs, so core must stay unchanged while the planner
    // lives.
    Planner(const PersistedState& core, Registers registers, Timing timing, std::int64_t now)
        : core_(core), registers_(std::move(registers)), timing_(timing), now_(now) {
        // The subscriptions object looks keys up one by one; the queue asks often.
        for (const auto& [id, record] : core.subs.items()) subs_.emplace(id, Sub{&record, std::nullopt});
    }

    std::optional<DeliveryPlan> plan(const Group& group) {
        // A group exists only with an item, and every item in it shares the space in its key.
        const std::string space(group.items.front().space);
        if (registers_.in_flight.contains(group.key)) return std::nullopt;
        if (registers_.paused_spaces.contains(space)) return std::nullopt;
        if (registers_.waited.contains(group.key)) return std::nullopt;
        if (told_to_wait(group, now_)) return std::nullopt;

        DeliveryPlan plan;
        plan.session_key = group.key;
        plan.space = space;
        bool has_wake = false;
        std::optional<std::int64_t> oldest, newest;
        for (const ItemFacts& item : group.items) {
            if (!choose(item, plan)) continue;
            has_wake = has_wake || item.wake;
            if (item.at) {
                oldest = std::min(oldest.value_or(*item.at), *item.at);
                newest = std::max(newest.value_or(*item.at), *item.at);
            }
        }
        // Items of other kinds are planned only along with a wake of the same session.
        if (plan.ids.empty() || !has_wake) return std::nullopt;
        plan.oldest = oldest.value_or(now_);
        // The window closes at the earlier of newest+quiet and oldest+gather, over chosen items
        // only, and the plan then waits for grace. With defaults 5000, 30000 and 15000, items at
        // 1000 and 4000 give min(9000, 31000)=9000, so the plan is due from 24000.
        const std::int64_t gathered = std::min(util::plus_capped(newest.value_or(now_), timing_.quiet),
                                               util::plus_capped(plan.oldest, timing_.gather));
        if (now_ < util::plus_capped(gathered, timing_.grace)) return std::nullopt;
        return plan;
    }

private:
    // Adds the item to the plan when one of its ways is open.
    bool choose(const ItemFacts& item, DeliveryPlan& plan) {
        const auto record = subs_.find(item.sub);
        if (record == subs_.end()) return false;
        Sub& sub = record->second;
        // Eligibility is computed when a subscription's first item is checked and reused for its
        // later items, in this and other groups.
        if (!sub.ways) sub.ways = Ways{resume_eligible(*sub.record), courier_eligible(*sub.record)};
        const Ways& ways = *sub.ways;
        const bool resume = ways.resume.has_value();
        // The courier is open only when couriers are not switched off, this item has had no
        // courier try, and the record allows it; resume depends on the record alone.
        const bool courier = !core_.courier_off && !item.courier_tried && ways.courier.has_value();
        if (!resume && !courier) return false;

        std::string id(item.id);
        // The first chosen item fixes plan.sub and plan.info, preferring the resume view. Later
        // items of other subscriptions in the same session join the ids but not those fields.
        if (plan.ids.empty()) {
            plan.sub = record->first;
            plan.info = resume ? *ways.resume : *ways.courier;
        }
        if (resume) plan.resume_ids.push_back(id);
        // An item open both ways is listed in resume_ids and courier_ids alike.
        if (courier) plan.courier_ids.push_back(id);
        plan.ids.push_back(std::move(id));
        return true;
    }

    const PersistedState& core_;
    Registers registers_;
    Timing timing_;
    std::int64_t now_;
    // A subscription and its two ways, asked when an item first needs them.
    struct Sub {
        const Json* record;
        std::optional<Ways> ways;
    };
    std::unordered_map<std::string_view, Sub> subs_;
};

}  // namespace

std::vector<DeliveryPlan> plan_wakes(ResidentState& state) {
    return plan_wakes_at(state, static_cast<std::int64_t>(util::now_ms()));
}

std::vector<DeliveryPlan> plan_wakes_at(ResidentState& state, std::int64_t now) {
    // Read on every call, so a changed environment takes effect at the next planning.
    const Timing timing{util::env_ms("QUILLMERE_QUIET_MS", 5000), util::env_ms("QUILLMERE_GATHER_MS", 30000),
                        util::env_ms("QUILLMERE_RESUME_GRACE_MS", 15000)};
    return state.read_state([&](const PersistedState& core) {
        std::vector<DeliveryPlan> plans;
        // A global pause yields no plans and skips reading the other registers.
        if (core.paused) return plans;
        Registers registers;
        registers.paused_spaces = state.links.with(service_paused_spaces);
        const LocalWaitHolds holds = state.wait_holds.with([](LocalWaitHolds& h) { return h; });
        registers.waited = waited_sessions(core.subs, holds);
        registers.in_flight = state.in_flight.with([](InFlight& in_flight) {
            std::set<std::string> keys;
            // Only the in-flight keys matter; the pids are dropped.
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
