/*
 * Serves the three long-lived ops on a connection: wait, listen and watch. serve_wait counts a
 * wait hold, then races the client's next line against wait_loop. wait_loop re-runs
 * gather_for_wait after each state change or timer until it has ids to hand, or until
 * ended_outcome reports gone, ended or paused. Items are taken and saved before the reply is
 * written and given back if the write fails. serve_listen picks queue items with listen_picks,
 * writes each as a delivery event and waits for the client's matching "done" line. serve_watch
 * forwards change-channel events and merges "changed" events into timed status reports.
 */
#include "resident/local/streams.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "resident/local/ops.h"
#include "resident/local/status.h"
#include "resident/local/take_op.h"
#include "resident/state/records.h"
#include "resident/wakes/gather.h"
#include "resident/wakes/handover.h"
#include "util/env.h"
#include "util/log.h"
#include "util/tasks.h"
#include "wake/conditions.h"
#include "wake/handover.h"

using namespace boost::asio::experimental::awaitable_operators;
using util::Json;

namespace resident {

namespace {

// How long to wait between re-checks when no change arrives.
constexpr std::int64_t kIdleRecheckMs = 30'000;
// A floor on the sleep, so a due time 3 ms away still sleeps 10 ms rather than spinning.
constexpr std::int64_t kShortestSleepMs = 10;
// After a "changed" event, how long to gather further changes before one status report.
constexpr auto kWatchCoalesce = std::chrono::milliseconds(150);

std::int64_t now_ms() { return static_cast<std::int64_t>(util::now_ms()); }

// A stream's reply or event opens with "v" and "id".
Json stream_reply(const Json& request) {
    Json reply = Json::object();
    reply["v"] = local::protocol_version;
    const Json* id = util::field(request, "id");
    // Null when the request has no "id".
    reply["id"] = id ? *id : Json();
    reply["ok"] = true;
    return reply;
}

// A stream's answer when what it would hand could not be saved as taken.
Json stream_failure(const Json& request, const std::string& reason) {
    Json reply = stream_reply(request);
    const Json failure = not_saved(reason);
    // Keys from not_saved overwrite the same keys of the base reply.
    for (const auto& [key, value] : failure.items()) reply[key] = value;
    return reply;
}

Task<bool> write_json(Connection& conn, const Json& value) {
    // Each value goes out as exactly one newline-ended line; the result is write_all's.
    std::string line = util::dump(value);
    line += '\n';
    co_return co_await local::write_all(conn.stream.socket, std::move(line));
}

// The subscriptions a running stream holds, counted in the local wait holds
// for as long as the object lives.
class WaitHolds {
public:
    // Counts are per subscription, so two streams holding the same sub make its count 2.
    WaitHolds(ResidentState& state, std::vector<std::string> subs) : state_(state), subs_(std::move(subs)) {
        state_.wait_holds.with([&](LocalWaitHolds& holds) {
            for (const auto& sub : subs_) ++holds[sub];
        });
    }
    ~WaitHolds() {
        state_.wait_holds.with([&](LocalWaitHolds& holds) {
            for (const auto& sub : subs_) {
                auto it = holds.find(sub);
                // A count is only lowered while above zero, and entries that reach zero are
                // erased, so the map never holds zero or negative counts.
                if (it != holds.end() && it->second > 0) --it->second;
            }
            std::erase_if(holds, [](const auto& entry) { return entry.second == 0; });
        });
    }
    // Copies are deleted so that a hold is never released twice.
    WaitHolds(const WaitHolds&) = delete;
    WaitHolds& operator=(const WaitHolds&) = delete;

private:
    ResidentState& state_;
    std::vector<std::string> subs_;
};

// Sleeps for the time or until the notifier fires, whichever comes first.
Task<void> sleep_or_change(Notifier::Waiter& waiter, std::int64_t ms) {
    // Whichever side finishes first cancels the other.
    co_await (waiter.wait() || util::sleep_ms(ms));
}

std::optional<WaitOutcome> ended_outcome(ResidentState& state, const std::string& space, const std::string& sub) {
    // The checks run in order: a space no longer signed in is "gone" (with the grant's "ended"
    // text, empty without a grant); an unknown or ended record is "ended"; a paused link is
    // "paused".
    if (!signed_in(state, space)) {
        const auto grant = grant_of(state, space);
        const std::string why = grant ? util::json_str(*grant, "ended") : std::string();
        return WaitOutcome{{}, "gone", fmt::format("The connection to this team ended: {}", why)};
    }
    auto gone = state.read_state([&](const PersistedState& p) -> std::optional<std::string> {
        const Json* record = util::field(p.subs, sub);
        if (!record) return "unknown";
        if (!is_ended(*record)) return std::nullopt;
        return util::json_str(*record, "endedWhy");
    });
    if (gone) {
        return WaitOutcome{{}, "ended", fmt::format("The wait {} ended ({}) with nothing for it here.", sub, *gone)};
    }
    auto paused_by = state.links.with([&](Links& links) -> std::optional<std::string> {
        auto it = links.find(space);
        if (it == links.end() || !it->second.paused) return std::nullopt;
        return util::json_str(*it->second.paused, "by");
    });
    if (paused_by) {
        return WaitOutcome{{}, "paused",
                           fmt::format("Wakes are paused in this space (by {}): nothing is delivered until an admin "
                                       "resumes them. The wait {} stays; run wait again later.",
                                       *paused_by, sub)};
    }
    return std::nullopt;
}

Task<WaitOutcome> wait_loop(std::shared_ptr<ResidentState> state, std::string space, std::string sub) {
    for (;;) {
        // The waiter is armed before the check, so a change between the check and the sleep still
        // wakes it.
        auto waiter = state->change_notifier.arm();
        if (auto gather = gather_for_wait(*state, space, sub)) {
            const std::int64_t now = now_ms();
            if (now >= gather->hand_over_at) co_return WaitOutcome{std::move(gather->ids), std::nullopt, {}};
            // For example, a hand-over 5000 ms away sleeps up to 5000 ms, or less if a change
            // comes, and then checks again.
            co_await sleep_or_change(waiter, std::max(gather->hand_over_at - now, kShortestSleepMs));
            continue;
        }
        if (auto ended = ended_outcome(*state, space, sub)) co_return std::move(*ended);
        co_await sleep_or_change(waiter, kIdleRecheckMs);
    }
}

Json wait_reply(const Json& request, const std::string& sub, const std::vector<Json>& deliveries) {
    Json reply = stream_reply(request);
    reply["items"] = Json::array();
    for (const auto& delivery : deliveries) reply["items"].push_back(delivery);
    reply["text"] = wake::handover_text(deliveries);
    reply["code"] = wake::wait_exit_code(deliveries, sub);
    return reply;
}

// The next queue item for the listener, or none.
std::optional<Json> pick_for_listen(ResidentState& state, const std::string& space,
                                    const std::optional<std::string>& session, const std::vector<std::string>& subs) {
    return state.read_state([&](const PersistedState& p) -> std::optional<Json> {
        // The holds are copied inside the state read, so the pick sees one view of both.
        const auto holds = state.wait_holds.with([](LocalWaitHolds& h) { return h; });
        // While the resident is paused, nothing is picked.
        if (p.paused) return std::nullopt;
        for (const auto& item : p.queue) {
            if (listen_picks(item, p, holds, space, session, subs)) return item;
        }
        return std::nullopt;
    });
}

// Hands the listener's item over; a failed command is recorded as failed
// before anything is acknowledged or announced.
void finish_listen_item(ResidentState& state, const std::string& id, const std::optional<std::string>& failure) {
    const std::string by = "listen";
    if (!failure) {
        hand_items(state, {id}, by, true);
        return;
    }
    auto handed = state.with_state([&](PersistedState& p) {
        // The wake log gets the failure only when the item was actually taken here; an item
        // already taken elsewhere yields an empty list.
        auto taken = mark_taken(p, {id}, by);
        if (!taken.empty()) mark_handed(p.wakelog, id, *failure);
        return taken;
    });
    record_outcome(state, handed, by, "failed", failure);
    announce_hand_over(state, handed, by);
}

// Reads the listener's lines until its "done" for the item; none when the
// client went away.
Task<std::optional<Json>> read_done(local::LineStream& lines, const std::string& id) {
    for (;;) {
        auto line = co_await local::read_line(lines);
        if (!line) co_return std::nullopt;
        // Unparseable lines, other ops and "done" lines for other items are skipped.
        Json done = util::parse_json(*line).value_or(Json());
        if (util::json_str(done, "op") == "done" && util::json_str(done, "item") == id) co_return done;
    }
}

std::vector<std::string> text_elements(const Json* value) {
    std::vector<std::string> texts;
    if (!value || !value->is_array()) return texts;
    for (const auto& element : *value) {
        if (element.is_string()) texts.push_back(element.get<std::string>());
    }
    return texts;
}

Json status_event(ResidentState& state) {
    // The full status report, marked with "event": "status".
    Json report = status(state);
    util::set_key(report, "event", "status");
    return report;
}

}  // namespace

std::optional<std::string> done_failure(const Json& line) {
    // "failed" is read first, then "fail"; a value that is not text counts as no failure.
    if (auto failed = util::as_str(util::field(line, "failed"))) return failed;
    return util::as_str(util::field(line, "fail"));
}

bool listen_picks(const Json& item, const PersistedState& p, const LocalWaitHolds& holds, const std::string& space,
                  const std::optional<std::string>& session, const std::vector<std::string>& subs) {
    // Untaken items of this space are the only candidates, and trigger items are never handed to a
    // listener.
    if (!is_untaken(item) || util::json_str(item, "space") != space) return false;
    if (util::pointer(item, "/d/fields/trigger")) return false;
    const std::string sub = util::json_str(item, "sub");
    if (const Json* record = util::field(p.subs, sub); record && util::json_str(*record, "kind") == "trigger")
        return false;
    // A sub the listener named is picked before holds are checked, because serve_listen's own
    // WaitHolds counts those subs. Otherwise, a sub held by a wait is skipped; with a session, the
    // item's session must match; with neither subs nor a session, any remaining item is picked.
    if (std::ranges::find(subs, sub) != subs.end()) return true;
    if (auto it = holds.find(sub); it != holds.end() && it->second > 0) return false;
    if (session) return util::as_str(util::field(item, "session")) == *session;
    return subs.empty();
}

Task<std::optional<WaitOutcome>> wait_outcome(std::shared_ptr<ResidentState> state, std::string space,
                                              std::string sub, local::LineStream& lines) {
    // Any line from the client, or its going away, wins the race and ends the wait with no
    // outcome.
    auto raced = co_await (local::read_line(lines) || wait_loop(state, space, sub));
    if (raced.index() == 0) co_return std::nullopt;
    co_return std::move(std::get<1>(raced));
}

Task<bool> serve_wait(Connection& conn, std::shared_ptr<ResidentState> state, Json request) {
    const std::string space = record_space(*state, request);
    const std::string sub = util::json_str(request, "sub");
    std::optional<WaitOutcome> outcome;
    {
        // The block releases the hold as soon as the outcome is known, before the items are
        // handed.
        WaitHolds holding(*state, {sub});
        outcome = co_await wait_outcome(state, space, sub, conn.stream);
    }
    // No outcome means the client sent a line or went away.
    if (!outcome) co_return false;

    if (outcome->ended) {
        // What ended the wait is on disk before the wait says so.
        co_await saved(*state, state->saves().ask_unless_written());
        Json reply = stream_reply(request);
        reply["items"] = Json::array();
        reply["ended"] = *outcome->ended;
        reply["message"] = outcome->message;
        co_return co_await write_json(conn, reply);
    }

    // The items are taken before the reply goes out, so that a hook or the
    // tick racing for them cannot hand them a second time; when the reply
    // cannot be written they go back to the queue.
    const std::string by = fmt::format("wait {}", sub);
    const auto handed = hand_items(*state, outcome->ids, by, false);
    if (!handed.empty()) {
        const util::Result<void> on_disk = co_await taken_on_disk(state, collect_ids(handed), by);
        if (!on_disk) co_return co_await write_json(conn, stream_failure(request, on_disk.error()));
    }
    // The reply is written only after the taken state is on disk.
    const bool written = co_await write_json(conn, wait_reply(request, sub, handed));
    if (!written) {
        // When the write fails, the handed ids go back to the queue, with the reason recorded.
        give_back(*state, collect_ids(handed), by, fmt::format("{} went away", by));
        co_return false;
    }
    record_outcome(*state, handed, by);
    co_return true;
}

Task<bool> serve_listen(Connection& conn, std::shared_ptr<ResidentState> state, Json request) {
    const std::string space = record_space(*state, request);
    const auto session = util::as_str(util::field(request, "session"));
    const auto subs = text_elements(util::field(request, "subs"));
    // The hold lasts for the whole listen, so waits on these subs do not get their items picked by
    // others' listeners.
    WaitHolds holding(*state, subs);

    Json first = stream_reply(request);
    first["listening"] = true;
    co_await write_json(conn, first);  // a failed write shows at the next one or at the end of input

    for (;;) {
        // Armed before the pick for the same reason as in wait_loop.
        auto waiter = state->change_notifier.arm();
        auto item = pick_for_listen(*state, space, session, subs);
        if (!item) {
            // A line that arrives while idle is read and then dropped.
            auto woke = co_await (waiter.wait() || util::sleep_ms(kIdleRecheckMs) || local::read_line(conn.stream));
            if (woke.index() == 2 && !std::get<2>(woke)) break;  // the client went away
            continue;
        }
        const std::string id = util::json_str(*item, "id");
        // The delivery is null when the item has no "d".
        const Json delivery = util::field(*item, "d") ? (*item)["d"] : Json();
        Json event = Json::object();
        event["event"] = "delivery";
        event["item"] = delivery;
        event["text"] = wake::handover_text(std::vector<Json>{delivery});
        const bool written = co_await write_json(conn, event);
        // Breaking here or at a missing "done" leaves the item as it was in the queue.
        if (!written) break;
        auto done = co_await read_done(conn.stream, id);
        if (!done) break;
        finish_listen_item(*state, id, done_failure(*done));
    }
    co_return false;
}

Task<bool> serve_watch(Connection& conn, std::shared_ptr<ResidentState> state, Json request) {
    using Clock = std::chrono::steady_clock;
    // The subscription is made before the greeting is written, so events after the greeting are
    // not missed.
    auto events = state->change_channel.subscribe();
    Json first = stream_reply(request);
    first["watching"] = true;
    const bool opened = co_await write_json(conn, first);
    if (!opened) co_return false;

    // When the next status report is due; none while nothing changed.
    std::optional<Clock::time_point> report_at = Clock::now();
    for (;;) {
        // With no report due, the sleep side waits until the end of time.
        const auto due = report_at.value_or(Clock::time_point::max());
        // Waiting for an event rather than receiving it: the race may end
        // on another side just as an event comes, and the event must stay.
        auto next = co_await (events.ready() || util::sleep_until(due) || local::read_line(conn.stream));
        std::optional<Json> to_write;
        if (next.index() == 0) {
            // The receive may come back empty; the loop then just waits again.
            auto received = events.try_receive();
            if (!received) continue;
            if (!received->event) {
                report_at = Clock::now();  // fell behind: a fresh report in place of what was lost
            } else if (util::json_str(*received->event, "event") != "changed") {
                to_write = std::move(received->event);
            } else if (!report_at) {
                // Only the first "changed" event sets the due time. For example, changes at 0, 50
                // and 100 ms give one report at 150 ms.
                report_at = Clock::now() + kWatchCoalesce;
            }
        } else if (next.index() == 1) {
            // The pending report is cleared before the status is built, so a change during the
            // build schedules the next one.
            report_at.reset();
            to_write = status_event(*state);
        } else if (!std::get<2>(next)) {
            break;  // the client went away; its other lines are ignored
        }
        if (!to_write) continue;
        const bool written = co_await write_json(conn, *to_write);
        if (!written) break;
    }
    co_return false;
}

}  // namespace resident
