/*
 * Implements the wake-test fixture and its helpers. WakeState builds a ResidentState over a token
 * store in its temporary home and subscribes to the change channel once, at construction. It reads
 * a space's queue or the event stream by sending a sentinel and collecting until that sentinel
 * comes back, so a read never blocks on an empty channel. take_in, wait_for_writes and queued_item
 * drive the intake, wait on saves and build queue items for seeding a state.
 */
#include "support/wake_state.h"

#include "resident/tokens/token_store.h"
#include "resident/wakes/intake.h"
#include "support/run_async.h"

using util::Json;

namespace testing_support {

namespace {

// This marker ends each read. A real message with exactly this text would end the read early and
// be dropped.
const std::string kSentinel = R"({"end of test batch":true})";

}  // namespace

WakeState::WakeState(resident::PersistedState persisted) {
    state = std::make_shared<resident::ResidentState>(std::make_shared<resident::FileStore>(home.file("tokens")),
                                                       std::move(persisted));
    // A single subscription lives as long as the fixture, so each events() call resumes where the
    // previous one stopped.
    events_.emplace(state->change_channel.subscribe());
}

void WakeState::connect(const std::string& space) {
    auto [sender, receiver] = resident::make_outgoing_queue();
    // The sender is stored in the state's links, so the code under test queues onto it, while the
    // receiver stays here for sent() to drain. Calling connect again for a space replaces both
    // ends.
    state->links.with([&](resident::Links& links) { links[space].outgoing = sender; });
    live_.insert_or_assign(space, Live{sender, std::move(receiver)});
}

std::vector<std::string> WakeState::sent(const std::string& space) {
    auto it = live_.find(space);
    // A space that was never connected has nothing to read.
    if (it == live_.end()) return {};
    // The sentinel is queued last, so reading up to it returns exactly what was queued before this
    // call.
    it->second.sender.send(resident::OutgoingMessage::of_text(kSentinel));
    auto read = [](resident::OutgoingReceiver& receiver) -> resident::Task<std::vector<std::string>> {
        std::vector<std::string> texts;
        for (;;) {
            resident::OutgoingMessage message = co_await receiver.receive();
            if (message.text == kSentinel) co_return texts;
            texts.push_back(message.text);
        }
    };
    return run_async(read(it->second.receiver));
}

std::vector<Json> WakeState::sent_json(const std::string& space) {
    std::vector<Json> messages;
    // A text that is not JSON becomes a default Json, which keeps the count and order of the
    // messages.
    for (const auto& text : sent(space)) messages.push_back(util::parse_json(text).value_or(Json()));
    return messages;
}

std::vector<Json> WakeState::events() {
    // The sentinel follows every event sent so far, so the read below stops right after them.
    state->change_channel.send(util::parse_json(kSentinel).value());
    auto read = [](resident::Broadcast::Receiver& receiver) -> resident::Task<std::vector<Json>> {
        std::vector<Json> events;
        for (;;) {
            auto received = co_await receiver.receive();
            // Receptions that carry no event are skipped and are not counted.
            if (!received.event) continue;
            if (util::dump(*received.event) == kSentinel) co_return events;
            events.push_back(std::move(*received.event));
        }
    };
    return run_async(read(*events_));
}

resident::PersistedState WakeState::core() {
    // The lambda returns p by value, so the caller gets a copy that later changes to the live
    // state do not touch.
    return state->with_state([](resident::PersistedState& p) { return p; });
}

bool take_in(resident::ResidentState& state, std::string_view space, const util::Json& delivery) {
    const resident::Intake intake = resident::take_delivery(state, space, delivery);
    // The write is awaited before the announcement, so listeners hear of a delivery only once its
    // save has settled. The result is true only when a receipt is due and the write succeeded.
    const bool on_disk = state.saves().wait_written(intake.ticket);
    if (intake.taken_in) resident::changed(state);
    return intake.receipt_due && on_disk;
}

void wait_for_writes(resident::ResidentState& state) { state.saves().wait_written(state.saves().newest()); }

Json queued_item(const std::string& id, const std::string& space, const std::string& sub, const Json& session,
                 std::int64_t at, const std::string& kind) {
    Json delivery = Json::object();
    delivery["type"] = "delivery";
    delivery["id"] = id;
    delivery["subscription"] = sub;
    delivery["kind"] = kind;
    // Notes get the reason "paused"; every other kind gets "event".
    delivery["reason"] = kind == "note" ? "paused" : "event";
    Json item = Json::object();
    item["id"] = id;
    item["space"] = space;
    item["sub"] = sub;
    item["session"] = session;
    item["at"] = at;
    item["d"] = std::move(delivery);
    // A null takenAt leaves the item not yet taken, so it is still eligible to fire.
    item["takenAt"] = nullptr;
    return item;
}

}  // namespace testing_support
