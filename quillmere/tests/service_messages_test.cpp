// The service's messages and the end of a space, on a state in the test's
// own process.

#include <gtest/gtest.h>

#include "resident/service/service_messages.h"
#include "resident/state/state.h"
#include "resident/tokens/end_connection.h"
#include "resident/tokens/token_store.h"
#include "support/run_async.h"
#include "support/temp_home.h"
#include "util/addresses.h"
#include "util/env.h"
#include "util/log.h"

using namespace testing_support;
using util::Json;

namespace {

// Recent enough for the save's pruning to keep it.
const std::int64_t kEndedAt = static_cast<std::int64_t>(util::now_ms());

class IncomingMessages : public ::testing::Test {
protected:
    IncomingMessages() {
        // Creates the tokens folder that the file store writes into before the state is loaded
        // over it.
        std::filesystem::create_directories(home_.file("tokens"));
        state_ = resident::load_state(std::make_shared<resident::FileStore>(home_.file("tokens")));
        state_->with_state([](resident::PersistedState& p) {
            p.grants["T1"] = Json{{"space", "T1"}, {"name", "Acme"}, {"store", "file"}};
            // s1 is live in T1 and carries the session details that the loop-guard notice echoes
            // later; s2 has already ended as cancelled; s3 belongs to T10, whose name starts with
            // T1, so tests can show that acting on T1 leaves T10 alone.
            p.subs = Json::parse(R"({
                "s1": {"space": "T1", "session": "sess-1", "why": "CI", "agent": "claude-code", "folder": "/w"},
                "s2": {"space": "T1", "ended": 7, "endedWhy": "cancelled"},
                "s3": {"space": "T10"}})");
            // The literal 7 is replaced with the current time, because an old end time would be
            // pruned by the save; later checks compare s2 to kEndedAt to show that its end was
            // left as it was.
            p.subs["s2"]["ended"] = kEndedAt;
            // Two T1 wakes, one queued and one handed, and a queued T10 wake: ending T1 should
            // fail only the first.
            p.wakelog = {Json{{"space", "T1"}, {"outcome", "queued"}}, Json{{"space", "T1"}, {"outcome", "handed"}},
                         Json{{"space", "T10"}, {"outcome", "queued"}}};
        });
    }

    // The receipt the connection would send once the message's write ended.
    std::optional<Json> handle(const Json& message) {
        // An empty result means the message needs no answer; otherwise the result holds a save
        // ticket and the receipt to send once that save is done.
        auto after = resident::on_service_message(state_, "T1", message);
        if (!after) return std::nullopt;
        // The receipt is returned only if the write behind the ticket reached the disk, so a
        // failed save yields no receipt.
        const bool on_disk = state_->saves().wait_written(after->ticket);
        return on_disk ? after->receipt : std::nullopt;
    }
    Json subs() { return state_->with_state([](resident::PersistedState& p) { return p.subs; }); }
    // Collects every log line that contains text; tests count the matches, so a line logged twice
    // or not at all fails.
    std::vector<std::string> log_with(const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream log(read_file(home_.file("quillmere.log")));
        for (std::string line; std::getline(log, line);) {
            if (line.find(text) != std::string::npos) lines.push_back(line);
        }
        return lines;
    }

    TempHome home_;
    std::shared_ptr<resident::ResidentState> state_;
};

TEST_F(IncomingMessages, ReadyLogsTheCountsAndEndsWhatWasRefused) {
    // The refused list holds a number as well as two ids, and it is still counted as three in the
    // log line below.
    EXPECT_FALSE(handle(Json::parse(R"({"type": "ready", "held": ["s1", "s2"], "pending": 1, "refused": ["s1", "s2", 4]})")));
    EXPECT_EQ(log_with("holding 2 subscription(s), 1 pending, refused 3").size(), 1u);
    const Json now = subs();
    // Live s1 is ended as refused with an integer time, while s2, which had already ended, keeps
    // its earlier time and reason.
    EXPECT_EQ(now["s1"]["endedWhy"], "refused");
    EXPECT_TRUE(now["s1"]["ended"].is_number_integer());
    EXPECT_EQ(now["s2"]["ended"], kEndedAt);
    EXPECT_EQ(now["s2"]["endedWhy"], "cancelled");
}

TEST_F(IncomingMessages, ReleasedMarksSubscriptionsHeldElsewhere) {
    // "nope" is no known subscription, yet the log line names it as given; only s1 is marked
    // elsewhere.
    handle(Json::parse(R"({"type": "released", "subscriptions": ["s1", "nope"]})"));
    EXPECT_TRUE(subs()["s1"]["elsewhere"].get<bool>());
    EXPECT_EQ(log_with("another connection took over s1, nope").size(), 1u);
}

TEST_F(IncomingMessages, TheLoopGuardPausesOneSubscriptionAndTellsThePerson) {
    // Subscribes before the message is handled so that the notice it publishes is not missed.
    auto events = state_->change_channel.subscribe();
    handle(Json::parse(R"({"type": "paused", "subscription": "s1", "reason": "loop_hour"})"));
    EXPECT_EQ(subs()["s1"]["paused"]["reason"], "loop_hour");
    EXPECT_EQ(log_with("the loop guard paused s1 (loop_hour)").size(), 1u);
    auto first = run_async(events.receive(), 1);
    ASSERT_TRUE(first.event);
    Json notice = *first.event;
    // "at" is a time stamp that differs on every run, so it is removed before the exact text is
    // compared.
    notice.erase("at");
    // The notice joins the grant's name, the subscription's why, agent and folder, and the
    // message's reason.
    EXPECT_EQ(util::dump(notice), R"({"kind":"needs_you","what":"loop_guard","space":"T1","name":"Acme","sub":"s1",)"
                                  R"("reason":"loop_hour","why":"CI","agent":"claude-code","folder":"/w","event":"notice"})");
    // A loop guard without a subscription, and a reason nobody knows, do nothing.
    handle(Json::parse(R"({"type": "paused", "reason": "loop_day"})"));
    handle(Json::parse(R"({"type": "paused", "subscription": "s1", "reason": "other"})"));
    // Still one line: neither the message with no subscription nor the unknown reason "other" was
    // logged.
    EXPECT_EQ(log_with("the loop guard").size(), 1u);
    // Only the subscription is paused; the T1 link itself gets no pause.
    EXPECT_FALSE(state_->links.with([](resident::Links& l) { return l["T1"].paused.has_value(); }));
}

TEST_F(IncomingMessages, MissedWakesBecomeANoteAndStrangeMessagesAreIgnored) {
    handle(Json::parse(R"({"type": "missed", "subscription": "s1", "n": 3})"));
    // With n = 3, the log line and the queued note both carry the count and the subscription id.
    EXPECT_EQ(log_with("missed 3 wake(s) of s1: they waited more than 7 days").size(), 1u);
    auto queue = state_->with_state([](resident::PersistedState& p) { return p.queue; });
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_NE(util::dump(queue[0]).find("Missed 3 wake(s) of subscription s1"), std::string::npos);

    // The log's size is taken before the odd messages (unknown type, numeric type, array, bare
    // string, null), so an unchanged size afterwards shows that none of them logged anything.
    const std::size_t lines = read_file(home_.file("quillmere.log")).size();
    for (const char* text : {R"({"type": "hello"})", R"({"type": 5})", R"([1, 2])", R"("ready")", "null"}) {
        EXPECT_FALSE(handle(Json::parse(text))) << text;
    }
    EXPECT_EQ(read_file(home_.file("quillmere.log")).size(), lines);
}

TEST_F(IncomingMessages, ADeliveryGetsItsReceiptOnlyOnceSaved) {
    const Json delivery = Json::parse(R"({"type": "delivery", "id": "d1", "subscription": "s1",
                                          "session": {"id": "sess-1"}, "lines": "x"})");
    auto receipt = handle(delivery);
    ASSERT_TRUE(receipt);
    // The ack carries the delivery's own id, d1.
    EXPECT_EQ(util::dump(*receipt), R"({"type":"ack","id":"d1"})");

    // The state file cannot be written (its folder is a file): no receipt,
    // so the service delivers it again.
    std::filesystem::remove_all(home_.path());
    // A plain file where the home folder was makes every later write under it fail.
    write_file(home_.path(), "not a folder");
    Json second = delivery;
    second["id"] = "d2";
    EXPECT_FALSE(handle(second));
}

TEST_F(IncomingMessages, EndingASpaceEndsItsRecordsAndNothingElse) {
    // Key of T1's refresh token in the store, built from the site URL and the space.
    const std::string key = util::service_label(util::site_url(), "T1");
    ASSERT_TRUE(state_->store->write(key, "rt"));
    // The link is given an access token, a connected flag and a sender, all of which ending the
    // connection must clear.
    auto [sender, receiver] = resident::make_outgoing_queue();
    state_->links.with([&](resident::Links& links) {
        links["T1"].token = "at";
        links["T1"].connected = true;
        links["T1"].outgoing = sender;
    });
    run_async(resident::end_connection(state_, "T1", "revoked"));

    auto [grants, subs, wakelog] = state_->with_state(
        [](resident::PersistedState& p) { return std::tuple(p.grants, p.subs, p.wakelog); });
    EXPECT_EQ(grants["T1"]["ended"], "revoked");
    // Live s1 ends as "left", s2 keeps its earlier "cancelled", and s3 of T10 is untouched.
    EXPECT_EQ(subs["s1"]["endedWhy"], "left");
    EXPECT_EQ(subs["s2"]["endedWhy"], "cancelled");
    EXPECT_FALSE(subs["s3"].contains("ended"));
    // Only the queued T1 wake fails, with a note naming the reason; the handed wake and the T10
    // wake stay as they were.
    EXPECT_EQ(wakelog[0]["outcome"], "failed");
    EXPECT_EQ(wakelog[0]["note"], "Not handed over: the connection to this team ended (revoked).");
    EXPECT_EQ(wakelog[1]["outcome"], "handed");
    EXPECT_EQ(wakelog[2]["outcome"], "queued");
    // The read itself succeeds and finds no token left under the key.
    EXPECT_FALSE(state_->store->read(key).value());
    EXPECT_FALSE(state_->links.with([](resident::Links& l) { return l["T1"].token || l["T1"].outgoing; }));
    EXPECT_EQ(log_with("connection ended: revoked").size(), 1u);
}

}  // namespace
