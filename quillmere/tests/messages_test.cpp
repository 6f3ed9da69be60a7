/*
 * Tests the JSON texts the resident builds for the service and how they are put on a space's
 * outgoing queue. The `Connected` fixture gives link "personal" a queue sender and keeps the
 * receiver, and `take` drives a coroutine that awaits the next n queued messages. The tests cover
 * exact wire forms, the computer name taken from `QUILLMERE_COMPUTER`, the held set that
 * `send_hold` sends, the order of acks, and sends to a space whose connection is absent, never
 * opened or already closed.
 */
#include <gtest/gtest.h>

#include "resident/state/link.h"
#include "resident/state/messages.h"
#include "resident/state/state.h"
#include "support/run_async.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "util/identity.h"

using resident::OutgoingMessage;
using testing_support::run_async;
using testing_support::ScopedEnv;
using util::Json;

namespace {

// A state whose space "personal" has a live connection; `receiver` reads what
// was queued on it.
struct Connected {
    // Declared first, so it is destroyed last, after `state` and `receiver`.
    testing_support::TempHome home;
    std::unique_ptr<resident::ResidentState> state;
    // Kept in an optional so the receiver half of the pair made in the constructor body can be
    // emplaced there.
    std::optional<resident::OutgoingReceiver> receiver;

    explicit Connected(resident::PersistedState persisted = {}) {
        state = std::make_unique<resident::ResidentState>(nullptr, std::move(persisted));
        // The sender goes into the link and the receiver stays here, so whatever the code under
        // test queues for "personal" can be read back by `take`.
        auto [sender, rx] = resident::make_outgoing_queue();
        // Giving the link a sender is what makes the space count as connected; the last test shows
        // a link without one stays quiet.
        state->links.with([&](resident::Links& links) { links["personal"].outgoing = sender; });
        receiver.emplace(std::move(rx));
    }

    // The texts of the next n messages.
    std::vector<std::string> take(int n) {
        // The coroutine takes the receiver by reference, so `receiver` must still be set while
        // `run_async` drives the task to its result; it waits for exactly `count` messages, in the
        // order they were queued.
        auto read = [](resident::OutgoingReceiver& rx, int count) -> resident::Task<std::vector<std::string>> {
            std::vector<std::string> texts;
            for (int i = 0; i < count; ++i) {
                OutgoingMessage message = co_await rx.receive();
                texts.push_back(message.text);
            }
            co_return texts;
        };
        return run_async(read(*receiver, n));
    }
};

}  // namespace

TEST(ServiceMessages, ExactTexts) {
    // A receipt carries only type and id, while `ack_message` below adds subscription, outcome, by
    // and reason.
    EXPECT_EQ(util::dump(resident::receipt_message("d1")), R"({"type":"ack","id":"d1"})");
    EXPECT_EQ(util::dump(resident::auth_message("tok")), R"({"type":"auth","token":"tok"})");
    EXPECT_EQ(resident::kPingText, R"({"type":"ping"})");
    // 15 is the exact character count of the ping text, so any added space or field fails here.
    EXPECT_EQ(resident::kPingText.size(), 15u);
    resident::AckItem item{"d1", "s1"};
    // When both optionals are empty, "reason" is still written as null but "session" is left out;
    // when both are given, "session" comes last.
    EXPECT_EQ(util::dump(resident::ack_message(item, "handed", "stop hook", std::nullopt, std::nullopt)),
              R"({"type":"ack","id":"d1","subscription":"s1","outcome":"handed","by":"stop hook","reason":null})");
    EXPECT_EQ(util::dump(resident::ack_message(item, "failed", "trigger claude-code", "no claude", "sess")),
              R"({"type":"ack","id":"d1","subscription":"s1","outcome":"failed","by":"trigger claude-code",)"
              R"("reason":"no claude","session":"sess"})");
}

TEST(ServiceMessages, ComputerNameFromTheSettingUnlessBlank) {
    {
        // The surrounding spaces are trimmed, so "  desk  " becomes "desk".
        ScopedEnv computer("QUILLMERE_COMPUTER", "  desk  ");
        EXPECT_EQ(resident::computer_for_service(), "desk");
    }
    // A value of only spaces counts as unset and falls back to the machine's own name.
    ScopedEnv blank("QUILLMERE_COMPUTER", "   ");
    EXPECT_EQ(resident::computer_for_service(), util::computer_name());
}

TEST(ServiceMessages, HoldSendsTheWholeHeldSetOfTheSpace) {
    ScopedEnv computer("QUILLMERE_COMPUTER", "desk");
    resident::PersistedState persisted;
    // Only a and e should be held: b has ended, c is marked elsewhere, d belongs to space t1, and
    // e's null "ended" counts as not ended.
    persisted.subs = util::parse_json(R"({
        "a": {"space": "personal"},
        "b": {"space": "personal", "ended": 5},
        "c": {"space": "personal", "elsewhere": true},
        "d": {"space": "t1"},
        "e": {"space": "personal", "ended": null}
    })").value();
    Connected conn(std::move(persisted));
    resident::send_hold(*conn.state, "personal");
    // The client block names the program, its version and the computer set at the top of the test.
    const std::string client = R"("client":{"name":"quillmere","version":"0.6.9","computer":"desk"})";
    EXPECT_EQ(conn.take(1)[0], R"({"type":"hold","subscriptions":["a","e"],)" + client + "}");

    // With no subscriptions at all, a hold is still sent, with an empty list.
    conn.state->with_state([](resident::PersistedState& p) { p.subs = Json::object(); });
    resident::send_hold(*conn.state, "personal");
    EXPECT_EQ(conn.take(1)[0], R"({"type":"hold","subscriptions":[],)" + client + "}");
}

TEST(ServiceMessages, AcksGoOutInItemOrderWithTheSameOutcome) {
    Connected conn;
    // Two subscriptions and three deliveries, so each ack has to keep its own item's id and
    // subscription.
    std::vector<resident::AckItem> items{{"d1", "s"}, {"d2", "s"}, {"d3", "t"}};
    resident::send_acks(*conn.state, "personal", items, "handed", "wait s", std::nullopt, std::nullopt);
    auto texts = conn.take(3);
    ASSERT_EQ(texts.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        Json message = util::parse_json(texts[i]).value();
        EXPECT_EQ(util::json_str(message, "id"), items[i].delivery);
        EXPECT_EQ(util::json_str(message, "subscription"), items[i].subscription);
        EXPECT_EQ(util::json_str(message, "outcome"), "handed");
        EXPECT_EQ(util::json_str(message, "by"), "wait s");
        // No session was given, so the key must be absent, not null.
        EXPECT_FALSE(util::field(message, "session"));
    }
}

TEST(ServiceMessages, NothingIsSentOrKeptWithoutALiveConnection) {
    testing_support::TempHome home;
    resident::ResidentState state(nullptr, {});
    // No link at all, then a link that never connected: both are quiet.
    resident::send_acks(state, "personal", {{"d1", "s"}}, "handed", "listen", std::nullopt, std::nullopt);
    resident::send_hold(state, "personal");
    // Indexing the links creates an entry for "personal" with no outgoing sender.
    state.links.with([](resident::Links& links) { links["personal"]; });
    resident::send_hold(state, "personal");

    // A connection that opens later gets only what is queued after it opened.
    auto [sender, receiver] = resident::make_outgoing_queue();
    state.links.with([&](resident::Links& links) { links["personal"].outgoing = sender; });
    // Only d2 reaches the new receiver; the ack and holds sent before the sender existed were not
    // kept for later.
    resident::send_acks(state, "personal", {{"d2", "s"}}, "handed", "listen", std::nullopt, std::nullopt);
    auto first = run_async([](resident::OutgoingReceiver& rx) -> resident::Task<std::string> {
        OutgoingMessage message = co_await rx.receive();
        co_return message.text;
    }(receiver));
    EXPECT_NE(first.find(R"("id":"d2")"), std::string::npos);

    // A connection that just ended drops the message silently.
    { auto gone = std::move(receiver); }
    resident::send_acks(state, "personal", {{"d3", "s"}}, "handed", "listen", std::nullopt, std::nullopt);
}
