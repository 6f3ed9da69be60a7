/*
 * Exercises resident intake: testing_support::take_in hands one parsed delivery to the state held
 * by a WakeState, which queues it, writes a wakelog entry and a line to quillmere.log, remembers
 * its id in seen, saves state.json and announces a changed event. The tests read results back
 * through ws.core(), the files under ws.home and ws.events(), and they seed subscriptions, grants
 * and seen ids through PersistedState before construction. Cases cover duplicates, malformed ids,
 * the 5000-id memory, the marks that end or pause a subscription, and trigger notes, which are
 * handed over at once instead of waiting in the queue.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "resident/state/state.h"
#include "resident/wakes/intake.h"
#include "support/json_text.h"
#include "support/wake_state.h"
#include "wake/event_text.h"

using testing_support::read_file;
using testing_support::WakeState;
using testing_support::keys_of;
using testing_support::parse;
using util::Json;

namespace {

// Builds a wake delivery with the given id and subscription, session S in folder /w, and one
// workflow_run event whose plain title is Build; doubled braces are literal braces for fmt.
Json a_wake(const std::string& id, const std::string& sub = "s1") {
    return parse(fmt::format(R"({{"type":"delivery","id":"{}","subscription":"{}","kind":"wake","reason":"event",
        "session":{{"id":"S","folder":"/w"}},"lines":"CI failed",
        "fields":{{"events":[{{"id":"e1","type":"workflow_run","sourceKind":"github","plain":{{"title":"Build"}}}}]}}}})",
                             id, sub));
}

// Counts newline characters in quillmere.log, so a test can show that a step wrote no log line.
std::size_t log_lines(const WakeState& ws) {
    std::string text = read_file(ws.home.file("quillmere.log"));
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

TEST(Intake, NewDeliveryIsQueuedLoggedSavedAndAnnouncedWithItsKeyOrders) {
    resident::PersistedState seed;
    seed.subs = parse(R"({"s1": {"space": "personal", "kind": "subscription", "session": "S", "folder": "/w",
                                   "agent": "claude-code", "why": "watch CI"}})");
    // The seeded record s1 supplies the folder, agent and why that the wakelog entry copies.
    WakeState ws(std::move(seed));
    const Json delivery = a_wake("d1");
    EXPECT_TRUE(testing_support::take_in(*ws, "personal", delivery));

    auto core = ws.core();
    ASSERT_EQ(core.queue.size(), 1u);
    const Json& item = core.queue[0];
    // Key order is checked as well as the keys themselves; takenAt stays null until something
    // takes the item.
    EXPECT_EQ(keys_of(item), (std::vector<std::string>{"id", "space", "sub", "session", "at", "d", "takenAt"}));
    EXPECT_EQ(item["session"], "S");
    // d holds the delivery itself, compared with strict_equal, so each number's integer or float
    // kind must survive as well.
    EXPECT_TRUE(util::strict_equal(item["d"], delivery));
    EXPECT_TRUE(item["takenAt"].is_null());

    ASSERT_EQ(core.wakelog.size(), 1u);
    const Json& entry = core.wakelog[0];
    EXPECT_EQ(keys_of(entry), (std::vector<std::string>{"id", "at", "space", "sub", "session", "folder", "agent",
                                                        "why", "kind", "reason", "summary", "title", "outcome",
                                                        "by", "note", "updatedAt", "trigger"}));
    EXPECT_EQ(entry["folder"], "/w");
    EXPECT_EQ(entry["why"], "watch CI");
    // summary must match what wake::event_summary gives for the same delivery, and title must be
    // the first event's plain title, Build.
    EXPECT_EQ(entry["summary"], wake::event_summary(delivery));
    EXPECT_EQ(entry["title"], "Build");
    EXPECT_EQ(entry["outcome"], "queued");
    EXPECT_TRUE(entry["by"].is_null() && entry["note"].is_null() && entry["trigger"].is_null());
    // A wake without "/fields/sub" leaves its subscription open.
    EXPECT_FALSE(resident::is_ended(core.subs["s1"]));

    // d1 is the only id remembered, and state.json already holds the queued item, so the save
    // happens within take_in.
    EXPECT_EQ(core.seen.ids(), (std::deque<std::string>{"d1"}));
    auto saved = parse(read_file(ws.home.file("state.json")));
    EXPECT_EQ(saved["queue"].size(), 1u);
    std::string log = read_file(ws.home.file("quillmere.log"));
    // The log line names the delivery, its subscription and the summary; the space name must
    // appear in the log as well.
    EXPECT_NE(log.find(fmt::format("delivery d1 for s1: {}", wake::event_summary(delivery))), std::string::npos);
    EXPECT_NE(log.find("personal"), std::string::npos);
    auto events = ws.events();
    // The take-in announces one changed event.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], "changed");
}

TEST(Intake, DuplicateIsAcknowledgedButChangesNothing) {
    WakeState ws;
    EXPECT_TRUE(testing_support::take_in(*ws, "personal", a_wake("d1")));
    // The first take-in's events are fetched and dropped here, so the empty check at the end sees
    // only what the duplicate announced.
    ws.events();
    // The log's line count before the duplicate, used to show that the duplicate writes nothing.
    const auto lines = log_lines(ws);
    // The same id again, even on another space: to be acknowledged, not taken.
    EXPECT_TRUE(testing_support::take_in(*ws, "t1", a_wake("d1")));
    auto core = ws.core();
    EXPECT_EQ(core.queue.size(), 1u);
    EXPECT_EQ(core.wakelog.size(), 1u);
    EXPECT_EQ(core.seen.size(), 1u);
    EXPECT_EQ(log_lines(ws), lines);
    EXPECT_TRUE(ws.events().empty());
}

TEST(Intake, DeliveryWithoutATextIdIsTakenInNowhere) {
    WakeState ws;
    // Each delivery lacks an id that is a non-empty string, or is not an object at all; take_in
    // must return false for every one.
    for (const char* delivery : {R"({"subscription":"s1","kind":"wake"})", R"({"id":"","subscription":"s1"})",
                                 R"({"id":17,"subscription":"s1"})", R"({"id":null})", R"(["d1"])", R"("d1")"}) {
        SCOPED_TRACE(delivery);
        EXPECT_FALSE(testing_support::take_in(*ws, "personal", parse(delivery)));
    }
    auto core = ws.core();
    EXPECT_TRUE(core.queue.empty());
    EXPECT_TRUE(core.seen.empty());
    EXPECT_TRUE(core.wakelog.empty());
    EXPECT_EQ(core.subs, Json::object());
    // Nothing was taken in, so nothing is saved and state.json is never created.
    EXPECT_FALSE(std::filesystem::exists(ws.home.file("state.json")));
    EXPECT_TRUE(ws.events().empty());
}

TEST(Intake, TheNewestFiveThousandIdsAreRemembered) {
    resident::PersistedState seed;
    // Seeds old0 to old4999, filling all 5000 places that seen holds.
    for (int i = 0; i < 5000; ++i) seed.seen.push_back(fmt::format("old{}", i));
    WakeState ws(std::move(seed));
    // The 5001st id pushes the oldest out.
    EXPECT_TRUE(testing_support::take_in(*ws, "personal", a_wake("new")));
    auto core = ws.core();
    EXPECT_EQ(core.seen.size(), 5000u);
    EXPECT_EQ(core.seen.front(), "old1");
    EXPECT_EQ(core.seen.back(), "new");
    // So a repeat of the evicted id is taken in again, and one still
    // remembered is not.
    testing_support::take_in(*ws, "personal", a_wake("old0"));
    // Trace: old0 was evicted, so it is taken in as queue[1] and pushes old1 out, leaving old2 at
    // the front; old2 is still remembered, so the queue stays at two and seen stays at 5000.
    testing_support::take_in(*ws, "personal", a_wake("old2"));
    core = ws.core();
    ASSERT_EQ(core.queue.size(), 2u);
    EXPECT_EQ(core.queue[1]["id"], "old0");
    EXPECT_EQ(core.seen.size(), 5000u);
    EXPECT_EQ(core.seen.front(), "old2");
}

TEST(Intake, WhatEndsASubscription) {
    // Each case seeds an optional record for s1, takes in one delivery for it and checks whether
    // the record ends up ended, and why.
    struct Case {
        const char* name;
        const char* record;    // the local record of "s1", or "" for none
        const char* delivery;  // fields after "id" and "subscription"
        bool ended;
        const char* ended_why;  // "" when "endedWhy" is absent
    };
    // A trigger record ends on a wake whose trigger repeats once, whatever fields.sub holds; a
    // wait ends on a wake carrying fields.sub; notes with reason left, cancelled_by or ended end
    // the record, while paused and missed do not; a ping never does. endedWhy takes the delivery's
    // reason and replaces an older one.
    const Case cases[] = {
        {"once trigger wake", R"({"space":"personal","kind":"trigger"})",
         R"("kind":"wake","reason":"event","fields":{"sub":null,"trigger":{"repeat":"once"}})", true, "event"},
        {"repeating trigger wake", R"({"space":"personal","kind":"trigger"})",
         R"("kind":"wake","reason":"event","fields":{"sub":{},"trigger":{"repeat":"always"}})", false, ""},
        {"wait with sub", R"({"space":"personal","kind":"wait"})",
         R"("kind":"wake","reason":"event","fields":{"sub":1})", true, "event"},
        {"wait without sub", R"({"space":"personal","kind":"wait"})", R"("kind":"wake","reason":"event","fields":{})",
         false, ""},
        {"note left", R"({"space":"personal","kind":"subscription"})", R"("kind":"note","reason":"left")", true, "left"},
        {"note cancelled_by", R"({"space":"personal","kind":"wait"})", R"("kind":"note","reason":"cancelled_by")",
         true, "cancelled_by"},
        {"note paused", R"({"space":"personal","kind":"wait"})", R"("kind":"note","reason":"paused")", false, ""},
        {"note missed", R"({"space":"personal","kind":"wait"})", R"("kind":"note","reason":"missed")", false, ""},
        {"other kind", R"({"space":"personal","kind":"wait"})", R"("kind":"ping","reason":"left","fields":{"sub":1})",
         false, ""},
        {"already ended, ends again", R"({"space":"personal","kind":"wait","ended":5,"endedWhy":"old"})",
         R"("kind":"note","reason":"ended")", true, "ended"},
        {"unknown subscription, wake", "", R"("kind":"wake","reason":"event","fields":{"sub":1})", false, ""},
        {"unknown subscription, note left", "", R"("kind":"note","reason":"left")", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resident::PersistedState seed;
        if (*c.record) seed.subs["s1"] = parse(c.record);
        WakeState ws(std::move(seed));
        // The delivery always has id d and subscription s1, with the case's fields spliced in
        // after them.
        testing_support::take_in(*ws, "personal", parse(fmt::format(R"({{"id":"d","subscription":"s1",{}}})", c.delivery)));
        auto core = ws.core();
        const Json& record = core.subs["s1"];
        EXPECT_EQ(resident::is_ended(record), c.ended);
        if (c.ended) {
            // ended must be a whole-number stamp at or above this bound, so the already-ended
            // case's old value 5 must have been replaced.
            EXPECT_GE(util::json_i64(record, "ended"), 1700000000000);
        }
        EXPECT_EQ(util::json_str(record, "endedWhy"), c.ended_why);
        EXPECT_EQ(core.queue.size(), 1u);  // taken in whatever its subscription's marks
        if (!*c.record) {
            // A created record carries just these five keys, in this order.
            EXPECT_EQ(keys_of(record), (std::vector<std::string>{"space", "kind", "session", "createdAt", "ended"}));
            EXPECT_EQ(record["kind"], "unknown");
            EXPECT_TRUE(record["session"].is_null());
        }
    }
}

TEST(Intake, APauseMarkIsClearedByAWakeOnly) {
    resident::PersistedState seed;
    // s1 starts paused and has session S; the deliveries below carry no session of their own.
    seed.subs = parse(R"({"s1": {"space": "personal", "kind": "wait", "paused": {"at": 1}, "session": "S"}})");
    WakeState ws(std::move(seed));
    // A note with reason paused must keep the mark, and the wake after it, which becomes queue[1],
    // must drop it.
    testing_support::take_in(*ws, "personal", parse(R"({"id":"n","subscription":"s1","kind":"note","reason":"paused"})"));
    EXPECT_TRUE(util::field(ws.core().subs["s1"], "paused"));
    testing_support::take_in(*ws, "personal", parse(R"({"id":"w","subscription":"s1","kind":"wake","reason":"event"})"));
    EXPECT_FALSE(util::field(ws.core().subs["s1"], "paused"));
    // Without a session of its own the delivery takes the record's.
    EXPECT_EQ(ws.core().queue[1]["session"], "S");
}

TEST(Intake, TriggerNotesAreTakenAtOnceAndSomeAreAnnounced) {
    struct Case {
        const char* reason;
        bool notice;
    };
    // Notes with reasons cancelled_by, ended and paused must also raise a notice event; missed
    // must not.
    for (const auto& c : {Case{"cancelled_by", true}, Case{"ended", true}, Case{"paused", true}, Case{"missed", false}}) {
        SCOPED_TRACE(c.reason);
        resident::PersistedState seed;
        // The grant for personal gives the name Ada that the notice carries, and the record's name
        // nightly becomes the trigger name.
        seed.grants = parse(R"({"personal": {"name": "Ada"}})");
        seed.subs = parse(R"({"t1": {"space": "personal", "kind": "trigger", "name": "nightly"}})");
        WakeState ws(std::move(seed));
        // The note's text starts with the marker twice; both are stripped, leaving Stopped by Bo.
        // as the note and the message.
        testing_support::take_in(
            *ws, "personal",
            parse(fmt::format(R"({{"id":"n","subscription":"t1","kind":"note","reason":"{}",
                                   "lines":"[Quillmere note] [Quillmere note] Stopped by Bo."}})",
                              c.reason)));
        auto core = ws.core();
        const Json& item = core.queue.at(0);
        // A trigger note is taken on arrival: the item gains an integer takenAt and a takenBy, and
        // the wakelog outcome is handed rather than queued.
        EXPECT_EQ(keys_of(item), (std::vector<std::string>{"id", "space", "sub", "session", "at", "d", "takenAt",
                                                           "takenBy"}));
        EXPECT_TRUE(item["takenAt"].is_number_integer());
        EXPECT_EQ(item["takenBy"], "trigger note");
        const Json& entry = core.wakelog.at(0);
        EXPECT_EQ(entry["outcome"], "handed");
        EXPECT_EQ(entry["by"], "trigger note");
        EXPECT_EQ(entry["note"], "Stopped by Bo.");
        EXPECT_EQ(util::dump(entry["trigger"]), R"({"id":"t1","name":"nightly"})");

        auto events = ws.events();
        // The notice must come first and the changed event last, with the notice's keys in the
        // order shown.
        ASSERT_EQ(events.size(), c.notice ? 2u : 1u);
        if (c.notice) {
            EXPECT_EQ(util::dump(events[0]),
                      fmt::format(R"({{"event":"notice","kind":"trigger","what":"{}","space":"personal","name":"Ada",)"
                                  R"("sub":"t1","trigger":"nightly","message":"Stopped by Bo."}})",
                                  c.reason));
        }
        EXPECT_EQ(events.back()["event"], "changed");
    }
}

TEST(Intake, ATriggersWakeIsQueuedAndNamesTheTrigger) {
    WakeState ws;
    // No record exists for t1 and the delivery arrives on space t9, so the created record takes t9
    // and the trigger's name comes from fields.trigger.name.
    testing_support::take_in(*ws, "t9", parse(R"({"id":"w","subscription":"t1","kind":"wake","reason":"event",
                                                 "fields":{"trigger":{"repeat":"always","name":"on push"}}})"));
    auto core = ws.core();
    // Unlike a trigger note, a trigger's wake waits in the queue untaken.
    EXPECT_TRUE(core.queue.at(0)["takenAt"].is_null());
    EXPECT_EQ(core.wakelog.at(0)["outcome"], "queued");
    EXPECT_EQ(util::dump(core.wakelog.at(0)["trigger"]), R"({"id":"t1","name":"on push"})");
    EXPECT_EQ(core.subs["t1"]["space"], "t9");
}

TEST(Intake, NoteMarkerIsStrippedOnlyAtTheStart) {
    // Every marker at the start is removed together with the space after it, while a later marker
    // stays; a text that is only the marker comes back unchanged.
    EXPECT_EQ(resident::strip_note_marker("[Quillmere note] [Quillmere note] a [Quillmere note] b"),
              "a [Quillmere note] b");
    EXPECT_EQ(resident::strip_note_marker("[Quillmere note]"), "[Quillmere note]");
    EXPECT_EQ(resident::strip_note_marker(""), "");
}
