/*
 * Tests the wake handover and the attention and gather helpers of the resident. Each test seeds a
 * WakeState with grants, subscriptions and sometimes queue or attention entries, takes wakes in
 * through the intake, and then calls hand_items, give_back, record_outcome or add_attention. It
 * then checks the persisted queue and wakelog, the acknowledgements sent to each connected space,
 * the events announced and the log file. ack_outcome, same_what_session_space, dedup_attention,
 * attention_id and gather_in are checked directly on plain values.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "resident/state/attention.h"
#include "resident/wakes/gather.h"
#include "resident/wakes/handover.h"
#include "resident/wakes/intake.h"
#include "support/json_text.h"
#include "support/wake_state.h"

using testing_support::queued_item;
using testing_support::WakeState;
using testing_support::parse;
using util::Json;

namespace {

// Collects the "id" of each record, in order, so that handed lists can be compared with an
// expected list.
std::vector<std::string> ids_of(const std::vector<Json>& records) {
    std::vector<std::string> ids;
    for (const auto& record : records) ids.push_back(util::json_str(record, "id"));
    return ids;
}

// A state with wakes d1..d3 of "personal" taken in through the intake.
resident::PersistedState three_wakes() {
    resident::PersistedState seed;
    // The grant names and the fields of subscription s1 (session S, folder /w, why CI) come back
    // out in the wake notices checked below.
    seed.grants = parse(R"({"personal": {"name": "Ada"}, "t1": {"name": "Team One"}})");
    seed.subs = parse(R"({"s1": {"space": "personal", "kind": "wait", "session": "S", "folder": "/w", "why": "CI"}})");
    return seed;
}

void take_wakes(WakeState& ws, std::string_view space, std::initializer_list<const char*> ids,
                const char* kind = "wake") {
    for (const char* id : ids) {
        // Doubled braces are literal braces in fmt, and each delivery id and kind is placed into a
        // wake record for subscription s1 and session S.
        testing_support::take_in(*ws, space, parse(fmt::format(R"({{"id":"{}","subscription":"s1","kind":"{}",
                                                              "reason":"event","session":{{"id":"S"}}}})",
                                                              id, kind)));
    }
    // Reading the events here takes away the intake's own notices, so the tests count only what
    // the handover announces; the tests show that a second read after nothing new comes back
    // empty.
    ws.events();
}

}  // namespace

TEST(HandOver, TakesUntakenItemsOnceInQueueOrder) {
    WakeState ws(three_wakes());
    ws.connect("personal");
    take_wakes(ws, "personal", {"d1", "d2", "d3"});

    // The unknown "nope" is skipped, and the result follows queue order, d1 before d3, not the
    // order asked for. A true last argument sends the acknowledgement at once, while the courier
    // in the racing test passes false and sends nothing yet.
    auto handed = resident::hand_items(*ws, {"d3", "nope", "d1"}, "stop hook", true);
    EXPECT_EQ(ids_of(handed), (std::vector<std::string>{"d1", "d3"}));
    auto core = ws.core();
    EXPECT_EQ(core.queue[0]["takenBy"], "stop hook");
    EXPECT_TRUE(core.queue[0]["takenAt"].is_number_integer());
    // d2 was not asked for, so it stays untaken, and its wakelog entry stays "queued".
    EXPECT_TRUE(core.queue[1]["takenAt"].is_null());
    EXPECT_EQ(core.wakelog[2]["outcome"], "handed");
    EXPECT_EQ(core.wakelog[2]["by"], "stop hook");
    EXPECT_EQ(core.wakelog[1]["outcome"], "queued");

    auto acks = ws.sent("personal");
    ASSERT_EQ(acks.size(), 2u);
    // Each acknowledgement carries the taker in "by" and a null reason, and it goes only to the
    // space that the item came from.
    EXPECT_EQ(acks[0], R"({"type":"ack","id":"d1","subscription":"s1","outcome":"handed","by":"stop hook","reason":null})");
    auto events = ws.events();
    ASSERT_EQ(events.size(), 3u);  // two wake notices, then one change
    EXPECT_EQ(events[0]["delivery"], "d1");
    EXPECT_EQ(events[1]["delivery"], "d3");
    EXPECT_EQ(events[2]["event"], "changed");
    const std::string log = testing_support::read_file(ws.home.file("quillmere.log"));
    EXPECT_NE(log.find("handed 2 item(s) to stop hook: d1, d3"), std::string::npos);

    // Asked again: nothing is handed, logged, sent or announced.
    EXPECT_TRUE(resident::hand_items(*ws, {"d1", "d3"}, "prompt hook", true).empty());
    EXPECT_TRUE(ws.sent("personal").empty());
    EXPECT_TRUE(ws.events().empty());
    EXPECT_EQ(testing_support::read_file(ws.home.file("quillmere.log")), log);
}

TEST(HandOver, TheWakeNoticeCarriesTheLogEntryInOrder) {
    WakeState ws(three_wakes());
    take_wakes(ws, "personal", {"d1"});
    resident::hand_items(*ws, {"d1"}, "wait s1", true);
    auto events = ws.events();
    ASSERT_FALSE(events.empty());
    Json notice = events[0];
    EXPECT_TRUE(notice["at"].is_number_integer());
    notice.erase("at");
    // The notice fields come from the grant (name), the subscription (sub, session, folder, why)
    // and the wakelog entry (summary, by, outcome). "at" is erased first because it is the time of
    // the call.
    EXPECT_EQ(util::dump(notice),
              R"({"kind":"wake","delivery":"d1","space":"personal","name":"Ada","sub":"s1","session":"S",)"
              R"("folder":"/w","agent":null,"why":"CI","summary":")" +
                  util::json_str(ws.core().wakelog[0], "summary") +
                  R"(","by":"wait s1","outcome":"handed","event":"notice"})");
}

TEST(HandOver, ExactlyOneOfRacingTakersGetsTheItem) {
    // The race is repeated ten times to make overlapping calls more likely, and every thread spins
    // on go so that all of them start together.
    for (int round = 0; round < 10; ++round) {
        WakeState ws(three_wakes());
        ws.connect("personal");
        take_wakes(ws, "personal", {"d1"});
        const std::vector<std::string> takers{"stop hook", "wait s1", "courier claude-code"};
        std::vector<std::vector<Json>> results(takers.size());
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < takers.size(); ++i) {
            threads.emplace_back([&, i] {
                while (!go.load()) std::this_thread::yield();
                // Couriers pass false, so their acknowledgement waits for the outcome recorded
                // later.
                results[i] = resident::hand_items(*ws, {"d1"}, takers[i], !takers[i].starts_with("courier"));
            });
        }
        go.store(true);
        for (auto& t : threads) t.join();

        int winners = 0;
        std::string winner;
        for (std::size_t i = 0; i < takers.size(); ++i) {
            if (results[i].empty()) continue;
            ++winners;
            winner = takers[i];
            EXPECT_EQ(ids_of(results[i]), std::vector<std::string>{"d1"});
        }
        ASSERT_EQ(winners, 1);
        EXPECT_EQ(ws.core().queue[0]["takenBy"], winner);
        EXPECT_EQ(ws.core().wakelog[0]["by"], winner);
        // The courier records its outcome later; a hook or a wait at once.
        EXPECT_EQ(ws.sent("personal").size(), winner.starts_with("courier") ? 0u : 1u);
    }
}

TEST(HandOver, OutcomeOfTheAcknowledgementByTaker) {
    // Two d1 entries exist so that the courier case shows the newest one is chosen. d2's outcome
    // is a number, not a string.
    std::vector<Json> wakelog{parse(R"({"id":"d1","outcome":"queued"})"), parse(R"({"id":"d1","outcome":"delivered"})"),
                              parse(R"({"id":"d2","outcome":7})")};
    struct Case {
        const char* by;
        const char* first_id;
        const char* outcome;
    };
    // Only the full "courier " and "resume " taker names read the log. A courier takes the newest
    // outcome of the first id. A resume gives "resumed" when the id has no entry and "" when the
    // outcome is not a string. Any other taker, including a cut-off prefix, gets "handed".
    const Case cases[] = {
        {"courier claude-code", "d1", "delivered"},  // the newest entry of the id
        {"resume claude-code", "gone", "resumed"},
        {"resume claude-code", "d2", ""},
        {"resum", "d1", "handed"},
        {"couri", "d1", "handed"},
        {"stop hook", "d1", "handed"},
        {"listen", "gone", "handed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.by);
        EXPECT_EQ(resident::ack_outcome(wakelog, c.by, c.first_id), c.outcome);
    }
}

TEST(HandOver, OutcomesGoToEachSpaceAndNotesGetNoNotice) {
    WakeState ws(three_wakes());
    ws.connect("personal");
    ws.connect("t1");
    take_wakes(ws, "personal", {"p1"});
    take_wakes(ws, "t1", {"t1w"});
    take_wakes(ws, "personal", {"pn"}, "note");
    auto handed = resident::hand_items(*ws, {"p1", "t1w", "pn"}, "listen", true);
    ASSERT_EQ(handed.size(), 3u);
    // The note pn is acknowledged alongside p1, which makes two acknowledgements, but it gets no
    // wake notice, so the events are two notices and one change.
    EXPECT_EQ(ws.sent("personal").size(), 2u);
    auto team_acks = ws.sent_json("t1");
    ASSERT_EQ(team_acks.size(), 1u);
    EXPECT_EQ(team_acks[0]["id"], "t1w");
    auto events = ws.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0]["delivery"], "p1");
    EXPECT_EQ(events[1]["delivery"], "t1w");
    // The notice's name comes from the grant of the item's own space.
    EXPECT_EQ(events[1]["name"], "Team One");

    // A delivery whose log entry has gone: no acknowledgement anywhere, and a
    // notice of nulls.
    ws->with_state([](resident::PersistedState& p) { p.wakelog.clear(); });
    // With no wakelog entry, the space of the delivery cannot be found, so no acknowledgement is
    // sent and the notice has null fields and an empty name.
    resident::record_outcome(*ws, {parse(R"({"id":"p1","subscription":"s1","kind":"wake"})")}, "listen");
    EXPECT_TRUE(ws.sent("personal").empty());
    events = ws.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0]["space"].is_null() && events[0]["outcome"].is_null());
    EXPECT_EQ(events[0]["name"], "");
}

TEST(HandOver, DropsTheOpenIdleEntriesOfTheSessions) {
    resident::PersistedState seed = three_wakes();
    seed.queue.push_back(queued_item("old", "personal", "s1", "S", 1));
    // Marking the item as taken makes hand_items hand nothing, so the test shows that the idle
    // entry is dropped all the same.
    seed.queue[0]["takenAt"] = 5;
    // Only the open_idle entry of the same space and session should go. The held entry and the
    // other space's open_idle entry remain.
    seed.attention = {parse(R"({"what":"open_idle","space":"personal","session":"S"})"),
                      parse(R"({"what":"held","space":"personal","session":"S"})"),
                      parse(R"({"what":"open_idle","space":"t1","session":"S"})")};
    WakeState ws(std::move(seed));
    // The item was taken already: nothing is handed, but the session's idle
    // entry goes all the same.
    EXPECT_TRUE(resident::hand_items(*ws, {"old"}, "stop hook", true).empty());
    auto attention = ws.core().attention;
    ASSERT_EQ(attention.size(), 2u);
    EXPECT_EQ(attention[0]["what"], "held");
    EXPECT_EQ(attention[1]["space"], "t1");
}

// ------------------------------------------------------------------ attention

TEST(Attention, ReplacesTheSameThingAnnouncesAndSaves) {
    resident::PersistedState seed;
    // Fifty existing entries put the list at its limit, so the new entries push the oldest ones
    // out.
    for (int i = 0; i < 50; ++i) seed.attention.push_back(parse(fmt::format(R"({{"what":"x{}","space":"p"}})", i)));
    WakeState ws(std::move(seed));
    auto add = [&](const char* entry) { resident::add_attention(*ws, parse(entry)); };
    add(R"({"what":"held","space":"personal","session":"S","message":"one"})");
    add(R"({"what":"held","space":"personal","session":"S","message":"two"})");
    add(R"({"what":"open_idle","space":"personal","session":"S"})");
    add(R"({"what":"held","space":"t1","session":"S"})");
    // With a null session and with no session at all, the entry counts as the same thing, so the
    // second "store" replaces the first.
    add(R"({"what":"store","space":"t1","session":null})");
    add(R"({"what":"store","space":"t1"})");

    // Waits for the pending save, because the cut to the newest 50 happens on the saved state.
    testing_support::wait_for_writes(*ws);
    auto attention = ws.core().attention;
    // Six adds leave four distinct new entries, because "two" replaces "one" and the second
    // "store" replaces the first. 54 entries cut to 50 drop x0 to x3, so x4 comes first.
    ASSERT_EQ(attention.size(), 50u);  // cut to the newest 50 by the save
    std::vector<std::string> whats;
    for (std::size_t i = 46; i < 50; ++i) whats.push_back(util::json_str(attention[i], "what"));
    EXPECT_EQ(whats, (std::vector<std::string>{"held", "open_idle", "held", "store"}));
    EXPECT_EQ(attention[46]["message"], "two");
    EXPECT_EQ(attention[0]["what"], "x4");
    // "kind" appears only on the notice and is not stored in the entry.
    EXPECT_FALSE(util::field(attention[49], "kind"));

    auto events = ws.events();
    // Each of the six adds announces a notice and a change, replacements included.
    ASSERT_EQ(events.size(), 12u);  // a notice and a change for each
    Json notice = events[2];
    EXPECT_EQ(notice["message"], "two");
    std::vector<std::string> keys;
    for (const auto& [key, value] : notice.items()) keys.push_back(key);
    // The notice keeps the entry's own keys in order and then appends id, at, kind, the same id
    // again as "attention", and event.
    EXPECT_EQ(keys, (std::vector<std::string>{"what", "space", "session", "message", "id", "at", "kind", "attention",
                                              "event"}));
    EXPECT_EQ(notice["attention"], notice["id"]);
    EXPECT_EQ(notice["kind"], "needs_you");
    // Each add gets a fresh id, even when it replaces an entry.
    EXPECT_NE(events[0]["id"], notice["id"]);
}

TEST(Attention, WhichEntriesAreAboutTheSameThing) {
    struct Case {
        const char* name;
        const char* a;
        const char* b;
        bool same;
    };
    // Trigger entries differ by sub, so two triggers stay apart while one trigger failing again is
    // the same thing. Held entries ignore sub and match on session.
    const Case cases[] = {
        {"failures of two triggers that never started",
         R"({"what":"trigger_failed","space":"p","sub":"T1","session":null})",
         R"({"what":"trigger_failed","space":"p","sub":"T2","session":null})", false},
        {"approvals of two triggers", R"({"what":"trigger_approval","space":"p","sub":"T1","session":"S"})",
         R"({"what":"trigger_approval","space":"p","sub":"T2","session":"S"})", false},
        {"one trigger failing again", R"({"what":"trigger_failed","space":"p","sub":"T1"})",
         R"({"what":"trigger_failed","space":"p","sub":"T1","session":null})", true},
        {"held messages of one session from two subscriptions", R"({"what":"held","space":"p","sub":"A","session":"S"})",
         R"({"what":"held","space":"p","sub":"B","session":"S"})", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resident::same_what_session_space(parse(c.a), parse(c.b)), c.same) << c.name;
        std::vector<Json> attention{parse(c.a)};
        resident::dedup_attention(attention, parse(c.b));
        // dedup_attention removes the old entry exactly when the two count as the same thing.
        EXPECT_EQ(attention.size(), c.same ? 0u : 1u) << c.name;
    }
}

TEST(Attention, IdsAreTheLetterTheTimeAndFourRandomCharacters) {
    const std::string id = resident::attention_id(1700000000123);
    // "a", the 13-digit millisecond time, and 4 characters from the URL-safe base64 alphabet add
    // up to 18 characters.
    ASSERT_EQ(id.size(), 18u);
    EXPECT_EQ(id.substr(0, 14), "a1700000000123");
    EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 14),
              std::string::npos);
}

// ------------------------------------------------------------------ gather

TEST(Gather, WhatAWaitTakesAndWhen) {
    constexpr std::int64_t T = 1'700'000'000'000;
    struct Case {
        const char* name;
        std::vector<Json> queue;
        resident::LocalWaitHolds holds;
        bool paused;
        std::optional<std::vector<std::string>> ids;  // none: no result
        std::int64_t at;
    };
    auto item = [](const char* id, const char* space, const char* sub, Json session, Json at) {
        Json it = queued_item(id, space, sub, session, 0);
        it["at"] = at;
        return it;
    };
    Json taken = item("tk", "p", "w", "S", T);
    taken["takenAt"] = T;
    // With a quiet time of 5000 and a cap of 30000, the handover time is the last gathered item's
    // at plus 5000, but no later than the first item's at plus 30000. For example, a at T and b at
    // T+28000 gives T+33000, which is capped to T+30000. Other subscriptions of the same session
    // join unless they have a hold of 1 or more, and a hold of 0 joins. Non-integer times count as
    // 0, which gives 5000. There is no result without an own item or while paused.
    const Case cases[] = {
        {"one wake", {item("a", "p", "w", "S", T)}, {{"w", 1}}, false, std::vector<std::string>{"a"}, T + 5000},
        {"quiet moves until the gather cap",
         {item("a", "p", "w", "S", T), item("b", "p", "w", "S", T + 4000), item("c", "p", "w", "S", T + 8000)},
         {{"w", 1}}, false, std::vector<std::string>{"a", "b", "c"}, T + 13000},
        {"gather cap",
         {item("a", "p", "w", "S", T), item("b", "p", "w", "S", T + 28000)}, {{"w", 1}}, false,
         std::vector<std::string>{"a", "b"}, T + 30000},
        {"session's other subscriptions join unless waited on",
         {item("x", "p", "other", "S", T - 1000), item("a", "p", "w", "S", T), item("y", "p", "held", "S", T),
          item("z", "p", "zero", "S", T)},
         {{"w", 1}, {"held", 1}, {"zero", 0}}, false, std::vector<std::string>{"x", "a", "z"}, T + 5000},
        {"other spaces and taken items never", {taken, item("q", "t", "w", "S", T), item("a", "p", "w", "S", T)},
         {{"w", 1}}, false, std::vector<std::string>{"a"}, T + 5000},
        {"only other subscriptions", {item("x", "p", "other", "S", T)}, {{"w", 1}}, false, std::nullopt, 0},
        {"no whole-number times", {item("a", "p", "w", "S", 1.5), item("b", "p", "w", "S", "x")}, {{"w", 1}}, false,
         std::vector<std::string>{"a", "b"}, 5000},
        {"own first item without a session", {item("a", "p", "w", nullptr, T), item("x", "p", "other", "S", T)},
         {{"w", 1}}, false, std::vector<std::string>{"a"}, T + 5000},
        {"paused", {item("a", "p", "w", "S", T)}, {{"w", 1}}, true, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resident::PersistedState p;
        p.queue = c.queue;
        // Any object in paused makes gather_in return no result.
        if (c.paused) p.paused = Json::object();
        auto gather = resident::gather_in(p, c.holds, "p", "w", 5000, 30000);
        ASSERT_EQ(gather.has_value(), c.ids.has_value());
        if (!gather) continue;
        EXPECT_EQ(gather->ids, *c.ids);
        EXPECT_EQ(gather->hand_over_at, c.at);
    }
}

TEST(HandOver, ItemsGivenBackAreQueuedAgain) {
    WakeState ws(three_wakes());
    take_wakes(ws, "personal", {"d1", "d2"});
    // Both items go to "wait s1". The next call hands nothing because d2 is already taken.
    resident::hand_items(*ws, {"d1", "d2"}, "wait s1", false);
    resident::hand_items(*ws, {"d2"}, "stop hook", false);  // nothing: taken already
    ws.events();
    // Only the taker's own items go back.
    ws->with_state([](resident::PersistedState& p) { p.queue[1]["takenBy"] = "stop hook"; });
    resident::give_back(*ws, {"d1", "d2"}, "wait s1", "wait s1 went away");
    auto core = ws.core();
    EXPECT_TRUE(core.queue[0]["takenAt"].is_null());
    EXPECT_FALSE(util::field(core.queue[0], "takenBy"));
    EXPECT_EQ(core.wakelog[0]["outcome"], "queued");
    // The item goes back to its queued state: takenAt is null, takenBy is removed, and the log
    // shows "queued" with a null "by".
    EXPECT_TRUE(core.wakelog[0]["by"].is_null());
    EXPECT_EQ(core.queue[1]["takenBy"], "stop hook");
    EXPECT_EQ(ws.events().size(), 1u);
    // Queued again, the item can be handed once more.
    EXPECT_EQ(resident::hand_items(*ws, {"d1"}, "prompt hook", false).size(), 1u);
}
