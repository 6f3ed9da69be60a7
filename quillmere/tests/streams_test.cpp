/*
 * Drives the resident's three long-lived stream operations, wait, listen and watch, over a served
 * local connection. Each test seeds a WakeState with grants and subscriptions and wraps its state
 * in a ServedState. Clients connect, send one JSON request line and read replies with next.
 * Deliveries are fed in with take_in, then the test checks the replies, the queue's taken marks,
 * the wake log and the acknowledgements sent to the service. Wait tests poll the per-subscription
 * count in wait_holds so that nothing is delivered before the wait has registered.
 */
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "resident/local/streams.h"
#include "resident/local/take_op.h"
#include "resident/wakes/handover.h"
#include "resident/wakes/intake.h"
#include "support/json_text.h"
#include "support/resident_process.h"
#include "support/run_async.h"
#include "support/scoped_env.h"
#include "support/served_state.h"
#include "support/wake_state.h"
#include "wake/handover.h"

using testing_support::ScopedEnv;
using testing_support::ServedState;
using testing_support::WakeState;
using testing_support::keys_of;
using testing_support::parse;
using testing_support::wait_until;
using util::Json;
using namespace std::chrono_literals;

namespace {

// A signed-in Personal space with the wait "s1" of session "S".
resident::PersistedState signed_in_wait() {
    resident::PersistedState seed;
    seed.grants = parse(R"({"personal": {"name": "Ada"}})");
    // s1 is a wait tied to session S and folder /w, and s2 is an ordinary subscription of the same
    // session. A wait on s1 therefore also gathers s2's deliveries, as the first test shows.
    seed.subs = parse(R"({"s1": {"space": "personal", "kind": "wait", "session": "S", "folder": "/w"},
                          "s2": {"space": "personal", "kind": "subscription", "session": "S"}})");
    return seed;
}

// Builds a wake delivery whose lines read "Wake <id>.", so delivery("d1", "s1") carries "Wake
// d1.". The extra text is pasted raw just before the closing brace, so it must begin with a comma,
// such as ,"fields":{}.
Json delivery(const std::string& id, const std::string& sub, const std::string& extra = "") {
    return parse(fmt::format(R"({{"type":"delivery","id":"{}","subscription":"{}","kind":"wake","reason":"event",
                                  "session":{{"id":"S"}},"lines":"Wake {}."{}}})",
                             id, sub, id, extra));
}

// Reads the open-wait count for sub under wait_holds' lock. A missing entry reads as 0, which also
// covers a hold that was removed outright.
std::size_t holds_of(WakeState& ws, const std::string& sub) {
    return ws->wait_holds.with([&](resident::LocalWaitHolds& holds) {
        auto it = holds.find(sub);
        return it == holds.end() ? 0 : it->second;
    });
}

// A new client whose first line asks to wait on "s1" of the personal space.
testing_support::StreamClient wait_on_s1(ServedState& served) {
    auto client = served.connect();
    // The request has no "v", yet replies still carry "v":2, as the ended-wait cases show.
    client.send(R"({"id":1,"op":"wait","sub":"s1","space":"personal"})");
    return client;
}


// Short gathering times for the tests.
struct QuickTimes {
    // Both variables stay set only while the QuickTimes object lives. Per the race test, the 100
    // ms value is how long after arrival a wait's items fall due.
    ScopedEnv quiet{"QUILLMERE_QUIET_MS", "100"};
    ScopedEnv gather{"QUILLMERE_GATHER_MS", "2000"};
};

}  // namespace

// ------------------------------------------------------------------ wait

TEST(WaitStream, AWakeArrivingWhileTheClientWaitsIsHandedAfterItsQuietTime) {
    // Declared before the states, so it outlives them.
    QuickTimes times;
    WakeState ws(signed_in_wait());
    // Connects the personal space, so that acknowledgements can be read back with sent_json below.
    ws.connect("personal");
    ServedState served(ws.state);
    auto client = served.connect();
    client.send(R"({"v":2,"id":7,"op":"wait","sub":"s1","space":"personal"})");
    // Delivering only once the hold is counted means the wait, not the queue alone, sees the wakes
    // arrive.
    ASSERT_TRUE(wait_until([&] { return holds_of(ws, "s1") == 1; }));
    EXPECT_FALSE(client.next(150));  // nothing queued: the client keeps waiting

    testing_support::take_in(*ws, "personal", delivery("d1", "s1"));
    // Both items go into one reply in arrival order, because d2's subscription belongs to the
    // waiting session S.
    testing_support::take_in(*ws, "personal", delivery("d2", "s2"));  // the session's other subscription
    auto reply = client.next();
    ASSERT_TRUE(reply);
    // keys_of keeps key order, so this pins the reply's exact field order.
    EXPECT_EQ(keys_of(*reply), (std::vector<std::string>{"v", "id", "ok", "items", "text", "code"}));
    EXPECT_EQ((*reply)["id"], 7);
    ASSERT_EQ((*reply)["items"].size(), 2u);
    EXPECT_EQ((*reply)["items"][0]["id"], "d1");
    EXPECT_EQ((*reply)["items"][1]["id"], "d2");
    std::vector<Json> items{(*reply)["items"][0], (*reply)["items"][1]};
    EXPECT_EQ((*reply)["text"], wake::handover_text(items));
    EXPECT_EQ((*reply)["code"], 0);

    // Answering marks each handed item with the taker's name and releases the wait's hold,
    // bringing the count back to 0.
    auto core = ws.core();
    EXPECT_EQ(core.queue[0]["takenBy"], "wait s1");
    EXPECT_EQ(core.queue[1]["takenBy"], "wait s1");
    EXPECT_EQ(holds_of(ws, "s1"), 0u);
    // The outcome goes to the service once the reply is out.
    std::vector<Json> acks;
    // Acknowledgements are gathered over several polls until two have come. The second one is the
    // one checked for the taker.
    EXPECT_TRUE(wait_until([&] {
        for (auto& ack : ws.sent_json("personal")) acks.push_back(ack);
        return acks.size() >= 2;
    }));
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[1]["by"], "wait s1");

    // The connection serves requests again, answered by the dispatcher with
    // "ok" first.
    client.send(R"({"v":2,"id":8,"op":"log","n":1})");
    // After the wait has answered, the same connection handles ordinary requests again.
    auto next = client.next();
    ASSERT_TRUE(next);
    EXPECT_EQ(keys_of(*next).front(), "ok");
    EXPECT_EQ((*next)["id"], 8);
}

TEST(WaitStream, EndsAtOnceWhenItCannotComeToAnything) {
    WakeState ws(signed_in_wait());
    // Sets up one case per way a wait can end at once. t1 is an ended grant, done is a wait
    // already ended with endedWhy "event", and tp is a wait in a space that is paused on the next
    // line.
    ws->with_state([](resident::PersistedState& p) {
        p.grants["t1"] = parse(R"({"name": "Team", "ended": "signed out on this computer"})");
        p.subs["done"] = parse(R"({"space": "personal", "kind": "wait", "ended": 5, "endedWhy": "event"})");
        p.subs["tp"] = parse(R"({"space": "tp", "kind": "wait"})");
        p.grants["tp"] = parse(R"({"name": "Paused team"})");
    });
    ws->links.with([](resident::Links& links) { links["tp"].paused = parse(R"({"reason":"space","by":"Bo"})"); });
    ServedState served(ws.state);
    struct Case {
        const char* request;
        const char* ended;
        const char* message;
    };
    // An unknown sub reports "ended (unknown)", and an ended sub reports its endedWhy. An ended
    // grant gives "gone" with the grant's ended text, and a paused space gives "paused" naming who
    // paused it. All four cases answer ok:true with empty items.
    const Case cases[] = {
        {R"({"id":1,"op":"wait","sub":"nope","space":"personal"})", "ended",
         "The wait nope ended (unknown) with nothing for it here."},
        {R"({"id":1,"op":"wait","sub":"done","team":"personal"})", "ended",
         "The wait done ended (event) with nothing for it here."},
        {R"({"id":1,"op":"wait","sub":"s9","space":"t1"})", "gone",
         "The connection to this team ended: signed out on this computer"},
        {R"({"id":1,"op":"wait","sub":"tp","space":"tp"})", "paused",
         "Wakes are paused in this space (by Bo): nothing is delivered until an admin resumes them. The wait tp "
         "stays; run wait again later."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        // Each case uses a fresh connection.
        auto client = served.connect();
        client.send(c.request);
        auto reply = client.next();
        ASSERT_TRUE(reply);
        EXPECT_EQ(util::dump(*reply), fmt::format(R"({{"v":2,"id":1,"ok":true,"items":[],"ended":"{}","message":"{}"}})",
                                                  c.ended, c.message));
    }
}

TEST(WaitStream, AStrayLineAbandonsTheWaitWithoutReply) {
    WakeState ws(signed_in_wait());
    ServedState served(ws.state);
    auto client = wait_on_s1(served);
    // Two waits on the same sub raise its count to 2, so each close can be seen to remove exactly
    // one hold.
    auto second = wait_on_s1(served);
    ASSERT_TRUE(wait_until([&] { return holds_of(ws, "s1") == 2; }));
    // Any line from a waiting client closes its connection without a reply and drops only that
    // client's hold.
    client.send("anything");
    EXPECT_TRUE(client.closed());
    EXPECT_TRUE(wait_until([&] { return holds_of(ws, "s1") == 1; }));
    second.close();
    EXPECT_TRUE(wait_until([&] { return holds_of(ws, "s1") == 0; }));
    // When the last hold goes, the entry is removed from the map rather than left at 0.
    EXPECT_TRUE(ws->wait_holds.with([](resident::LocalWaitHolds& h) { return h.empty(); }));
}

TEST(WaitStream, TheHookLeavesAWaitedWakeToTheWait) {
    QuickTimes times;
    WakeState ws(signed_in_wait());
    ServedState served(ws.state);
    auto client = wait_on_s1(served);
    ASSERT_TRUE(wait_until([&] { return holds_of(ws, "s1") == 1; }));
    testing_support::take_in(*ws, "personal", delivery("d1", "s1"));
    // take_items is the hook's take, which asks for session S. run_async blocks until it returns a
    // reply. While s1 is held by a wait, the hook gets nothing and the wait keeps d1.
    auto taken = testing_support::run_async(resident::take_items(ws.state, parse(R"({"session":"S"})"))).reply;
    EXPECT_EQ(util::dump(taken), R"({"ok":true,"items":[],"text":""})");
    auto reply = client.next();
    ASSERT_TRUE(reply);
    ASSERT_EQ((*reply)["items"].size(), 1u);
    EXPECT_EQ(ws.core().queue[0]["takenBy"], "wait s1");
}

TEST(WaitStream, ItemsTakenElsewhereAreNotHandedAgain) {
    // A wait whose gathered item another taker got first answers without it.
    resident::PersistedState seed = signed_in_wait();
    WakeState ws(std::move(seed));
    testing_support::take_in(*ws, "personal", delivery("d1", "s1"));
    testing_support::take_in(*ws, "personal", delivery("d2", "s1"));
    ws->with_state([](resident::PersistedState& p) {
        // Setting "at" to 1 makes both items long due, so the wait answers without a gathering
        // delay.
        for (auto& item : p.queue) item["at"] = 1;  // long due
    });
    // d1 is handed to another taker before the wait starts, so the wait can only get d2.
    resident::hand_items(*ws, {"d1"}, "courier claude-code", false);
    ServedState served(ws.state);
    auto client = wait_on_s1(served);
    auto reply = client.next();
    ASSERT_TRUE(reply);
    ASSERT_EQ((*reply)["items"].size(), 1u);
    EXPECT_EQ((*reply)["items"][0]["id"], "d2");
    EXPECT_EQ(ws.core().queue[0]["takenBy"], "courier claude-code");
}

TEST(WaitStream, AWakeWhoseTakenMarkCannotBeSavedIsHandedToNobody) {
    WakeState ws(signed_in_wait());
    ws.connect("personal");
    testing_support::take_in(*ws, "personal", delivery("d1", "s1"));
    // The receipt is drained only after the newest save has been written, so the later emptiness
    // check sees only messages sent after the failure.
    ws->with_state([](resident::PersistedState& p) { p.queue[0]["at"] = 1; });  // long due
    ws->saves().wait_written(ws->saves().newest());
    ws.sent("personal");  // the receipt
    // A folder where state.json goes: no write can replace it.
    std::filesystem::remove(ws.home.file("state.json"));
    std::filesystem::create_directories(ws.home.file("state.json/inside"));

    // When the taken mark cannot be saved, the hook gets no items and the item stays untaken.
    const Json nothing = testing_support::run_async(resident::take_items(ws.state, parse(R"({"session":"S"})"))).reply;
    EXPECT_EQ(util::dump(nothing), R"({"ok":true,"items":[],"text":""})");
    EXPECT_TRUE(ws.core().queue[0]["takenAt"].is_null());

    ServedState served(ws.state);
    auto client = wait_on_s1(served);
    auto reply = client.next();
    ASSERT_TRUE(reply);
    // The wait answers ok:false with the save error instead of handing the item.
    EXPECT_EQ(util::dump(*reply),
              R"({"v":2,"id":1,"ok":false,"message":"Quillmere could not save the change: Is a directory."})");
    client.send(R"({"id":2,"op":"log","n":0})");  // answered once the wait has ended
    ASSERT_TRUE(client.next());
    const auto core = ws.core();
    // After the failure, the item has no taken mark, its log entry is still "queued", and no
    // acknowledgement reached the service.
    EXPECT_TRUE(core.queue[0]["takenAt"].is_null());
    EXPECT_FALSE(util::field(core.queue[0], "takenBy"));
    EXPECT_EQ(core.wakelog[0]["outcome"], "queued");
    EXPECT_TRUE(ws.sent("personal").empty()) << "the service heard of a hand-over";

    // Once the file can be written, the next taker gets it.
    std::filesystem::remove_all(ws.home.file("state.json"));
    const Json taken = testing_support::run_async(resident::take_items(ws.state, parse(R"({"session":"S"})"))).reply;
    ASSERT_EQ(taken["items"].size(), 1u);
    EXPECT_EQ(taken["items"][0]["id"], "d1");
}

TEST(WaitStream, ExitCodeOfAPausedSubscription) {
    WakeState ws(signed_in_wait());
    // A note whose reason is "paused" gives the wait's reply code 12, whereas an event wake gives
    // code 0.
    testing_support::take_in(*ws, "personal", parse(R"({"id":"n1","subscription":"s1","kind":"note","reason":"paused",
                                                      "lines":"[Quillmere note] paused"})"));
    ws->with_state([](resident::PersistedState& p) { p.queue[0]["at"] = 1; });
    ServedState served(ws.state);
    auto client = wait_on_s1(served);
    auto reply = client.next();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["code"], 12);
}

// ------------------------------------------------------------------ listen

TEST(ListenStream, OneDeliveryAtATimeAndAFailedCommandIsNotHanded) {
    // A listen stream sends one event per item and holds the next item back until the client
    // reports "done" for the current one.
    WakeState ws(signed_in_wait());
    ws.connect("personal");
    ServedState served(ws.state);
    auto client = served.connect();
    client.send(R"({"v":2,"id":3,"op":"listen","space":"personal","session":"S"})");
    auto first = client.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(util::dump(*first), R"({"v":2,"id":3,"ok":true,"listening":true})");

    testing_support::take_in(*ws, "personal", delivery("d1", "s1"));
    testing_support::take_in(*ws, "personal", delivery("d2", "s2"));
    ws.sent("personal");
    auto event = client.next();
    ASSERT_TRUE(event);
    EXPECT_EQ(keys_of(*event), (std::vector<std::string>{"event", "item", "text"}));
    EXPECT_EQ((*event)["item"]["id"], "d1");
    EXPECT_EQ((*event)["text"], wake::handover_text(std::vector<Json>{(*event)["item"]}));
    EXPECT_FALSE(client.next(200));  // the next one waits for "done"

    // A "done" for another item and a line that is not JSON are both ignored, and the connection
    // stays open. Only a "done" for d1 releases d2.
    client.send(R"({"op":"done","item":"d2"})");  // another item: ignored
    client.send("not json");
    // A "fail" text logs the item as failed, writes a note naming listen --exec, and acknowledges
    // "failed" with the text as its reason.
    client.send(R"({"op":"done","item":"d1","fail":"exited with status 3"})");
    auto second = client.next();
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["item"]["id"], "d2");

    auto core = ws.core();
    EXPECT_EQ(core.queue[0]["takenBy"], "listen");
    EXPECT_EQ(core.wakelog[0]["outcome"], "failed");
    EXPECT_EQ(core.wakelog[0]["note"], "Handed to `listen --exec`; the command exited with status 3.");
    auto acks = ws.sent_json("personal");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0]["outcome"], "failed");
    EXPECT_EQ(acks[0]["reason"], "exited with status 3");

    // A "done" without a failure marks the item handed. The acknowledgement is sent only after
    // that mark, so the test polls for the log first.
    client.send(R"({"op":"done","item":"d2"})");
    ASSERT_TRUE(wait_until([&] { return ws.core().wakelog[1]["outcome"] == "handed"; }));
    // The acknowledgement follows the marking.
    acks.clear();
    ASSERT_TRUE(wait_until([&] {
        for (auto& ack : ws.sent_json("personal")) acks.push_back(std::move(ack));
        return !acks.empty();
    }));
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0]["outcome"], "handed");
    EXPECT_EQ(acks[0]["by"], "listen");

    client.close();
    // Closing the client brings the resident's open connection count back to 0.
    EXPECT_TRUE(wait_until([&] { return ws->open_connections.load() == 0; }));
}

TEST(ListenStream, PickRule) {
    resident::PersistedState p;
    // trig is a subscription whose record has kind "trigger". The holds below mark "held" as
    // waited on and "zero" with a count of 0.
    p.subs = parse(R"({"trig": {"kind": "trigger"}})");
    const resident::LocalWaitHolds holds{{"held", 1}, {"zero", 0}};
    auto item = [](const char* sub, const char* session, const char* space = "personal") {
        return testing_support::queued_item("x", space, sub, session, 1);
    };
    Json taken = item("a", "S");
    taken["takenAt"] = 1;
    Json trigger_fields = item("a", "S");
    trigger_fields["d"]["fields"] = parse(R"({"trigger": {}})");
    using Subs = std::vector<std::string>;
    struct Case {
        const char* name;
        Json item;
        std::optional<std::string> session;
        Subs subs;
        bool picked;
    };
    // The rule: pick untaken items of the listener's space, but never trigger items, whether
    // flagged in the item's fields or in its subscription's record. A subscription the listener
    // names is picked even when held or in another session. Otherwise a held subscription is
    // skipped, a count of 0 is free, a given session must match, and a non-empty subs list limits
    // picks to those subscriptions.
    const Case cases[] = {
        {"anything of the space, nobody else's", item("a", "T"), std::nullopt, {}, true},
        {"taken", taken, std::nullopt, {}, false},
        {"other space", item("a", "S", "t1"), std::nullopt, {}, false},
        {"trigger by its fields", trigger_fields, std::nullopt, {}, false},
        {"trigger by its record", item("trig", "S"), std::nullopt, {"trig"}, false},
        {"own sub even if held", item("held", "T"), "S", {"held"}, true},
        {"held elsewhere", item("held", "S"), "S", {}, false},
        {"held zero counts as free", item("zero", "S"), "S", {}, true},
        {"other session", item("a", "T"), "S", {}, false},
        {"subs without session", item("a", "S"), std::nullopt, {"b"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resident::listen_picks(c.item, p, holds, "personal", c.session, c.subs), c.picked);
    }
    // done_failure accepts a string under "failed" or "fail". A value that is not a string gives
    // nullopt.
    EXPECT_EQ(resident::done_failure(parse(R"({"failed":"a"})")), "a");
    EXPECT_EQ(resident::done_failure(parse(R"({"fail":"b"})")), "b");
    EXPECT_EQ(resident::done_failure(parse(R"({"failed":3})")), std::nullopt);
}

// ------------------------------------------------------------------ watch

TEST(WatchStream, StatusAtOnceThenOncePerBurstAndNoticesAsTheyCome) {
    WakeState ws;
    ServedState served(ws.state);
    auto client = served.connect();
    client.send(R"({"v":2,"id":1,"op":"watch"})");
    auto first = client.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(util::dump(*first), R"({"v":2,"id":1,"ok":true,"watching":true})");
    // A status report follows the ok reply at once, with "event" as its last key.
    auto report = client.next();
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["event"], "status");
    EXPECT_EQ(keys_of(*report).back(), "event");
    EXPECT_FALSE(client.next(300));  // nothing changed

    const auto burst_began = std::chrono::steady_clock::now();
    // Fifty changes in a row are coalesced into one status report.
    for (int i = 0; i < 50; ++i) resident::changed(*ws);
    const auto burst_took = std::chrono::steady_clock::now() - burst_began;
    auto burst = client.next();
    ASSERT_TRUE(burst);
    EXPECT_EQ((*burst)["event"], "status");
    // Reports come at most every 150 ms: only a burst that a busy machine
    // stretched beyond that may make more than one.
    int more = 0;
    while (auto next = client.next(400)) {
        EXPECT_EQ((*next)["event"], "status");
        if (++more == 50) break;
    }
    // One report per burst is asserted only when the burst took under 100 ms, well inside the 150
    // ms spacing.
    if (burst_took < 100ms) {
        EXPECT_EQ(more, 0);
    }

    // A notice is passed on as it arrives, with its own fields plus event "notice".
    resident::notice(*ws, parse(R"({"kind":"wake","delivery":"d1"})"));
    auto notice = client.next();
    ASSERT_TRUE(notice);
    EXPECT_EQ((*notice)["event"], "notice");
    EXPECT_EQ((*notice)["delivery"], "d1");

    // A watcher that falls behind (its client reads nothing while the
    // socket fills) gets a fresh report in place of what it lost.
    client.send("ignored");
    Json big = Json::object();
    big["kind"] = "x";
    big["pad"] = std::string(4096, 'p');
    // Six hundred notices of about 4 KiB each, roughly 2.4 MB in all, are sent while the client
    // reads nothing. Reading up to 700 events must then reach a fresh status report.
    for (int i = 0; i < 600; ++i) resident::notice(*ws, big);
    bool got_status = false;
    for (int i = 0; i < 700 && !got_status; ++i) {
        auto event = client.next(1000);
        ASSERT_TRUE(event) << "after " << i << " events";
        got_status = (*event)["event"] == "status";
    }
    EXPECT_TRUE(got_status);
}

TEST(WaitStream, AHookAWaitAndTheTickRacingForOneItemHandItOnce) {
    // Ten rounds with delays from 0 to 180 ms in 20 ms steps put the hook and the tick on both
    // sides of the 100 ms due time.
    QuickTimes times;  // the wait's items fall due 100 ms after they came
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        WakeState ws(signed_in_wait());
        ServedState served(ws.state);
        auto client = wait_on_s1(served);
        ASSERT_TRUE(wait_until([&] { return holds_of(ws, "s1") == 1; }));
        testing_support::take_in(*ws, "personal", delivery("d1", "s1"));
        // d2 can be taken by the wait, by the hook (same session) or by the tick, which asks for
        // d2 by id.
        testing_support::take_in(*ws, "personal", delivery("d2", "s2"));  // in the wait's scope and the hook's

        // The hook and the tick come at different moments each round, before
        // and after the wait's due time.
        const auto delay = std::chrono::milliseconds(round * 20);
        Json hook_reply;
        std::vector<Json> courier;
        std::thread hook([&] {
            std::this_thread::sleep_for(delay);
            hook_reply = testing_support::run_async(resident::take_items(ws.state, parse(R"({"session":"S"})"))).reply;
        });
        std::thread tick([&] {
            std::this_thread::sleep_for(delay);
            // Given only d2, hand_items returns at most one item, so its size counts the tick's
            // takes.
            courier = resident::hand_items(*ws, {"d2"}, "courier claude-code", false);
        });
        auto reply = client.next();
        hook.join();
        tick.join();
        ASSERT_TRUE(reply);

        auto count_d2 = [](const Json& items) {
            int n = 0;
            for (const auto& item : items) n += item["id"] == "d2";
            return n;
        };
        const int by_wait = count_d2((*reply)["items"]);
        const int by_hook = count_d2(hook_reply["items"]);
        const int by_tick = static_cast<int>(courier.size());
        // Exactly one of the three takers must get d2, and the queue's takenBy must name that
        // taker.
        EXPECT_EQ(by_wait + by_hook + by_tick, 1);
        const std::string taker = util::json_str(ws.core().queue[1], "takenBy");
        EXPECT_EQ(taker, by_wait ? "wait s1" : by_hook ? "stop hook" : "courier claude-code");
        EXPECT_EQ(ws.core().queue[0]["takenBy"], "wait s1");  // its own item only the wait may take
    }
}
