/*
 * Builds the JSON objects sent on a space's WebSocket and queues the hold and the acknowledgements
 * on the space's outgoing queue. Each builder returns a fresh object; the senders look up the
 * space's link, serialise the message compactly and push it, dropping it when the space has no
 * live queue.
 */
#include "resident/state/messages.h"

#include "resident/state/link.h"
#include "resident/state/state.h"
#include "util/build_config.h"
#include "util/env.h"
#include "util/identity.h"

using util::Json;

namespace resident {

Json hold_message(const std::vector<std::string>& subscription_ids) {
    Json client = Json::object();
    client["name"] = "quillmere";
    client["version"] = util::build::version;
    // The computer is named afresh for every hold, so a changed QUILLMERE_COMPUTER shows in the
    // next one.
    client["computer"] = computer_for_service();
    Json message = Json::object();
    message["type"] = "hold";
    message["subscriptions"] = Json::array();
    // Ids keep the given order; an empty list still sends an empty "subscriptions" array.
    for (const auto& id : subscription_ids) message["subscriptions"].push_back(id);
    message["client"] = std::move(client);
    return message;
}

Json ack_message(const AckItem& item, std::string_view outcome, std::string_view by,
                 const std::optional<std::string>& reason, const std::optional<std::string>& session) {
    Json message = Json::object();
    message["type"] = "ack";
    message["id"] = item.delivery;
    message["subscription"] = item.subscription;
    message["outcome"] = std::string(outcome);
    message["by"] = std::string(by);
    // "reason" is always present and null when absent, while "session" is left out entirely when
    // absent.
    message["reason"] = reason ? Json(*reason) : Json();
    if (session) message["session"] = *session;
    return message;
}

Json receipt_message(std::string_view delivery_id) {
    Json message = Json::object();
    message["type"] = "ack";
    // Unlike ack_message, a receipt carries only the type and the delivery id.
    message["id"] = std::string(delivery_id);
    return message;
}

Json auth_message(std::string_view token) {
    Json message = Json::object();
    message["type"] = "auth";
    message["token"] = std::string(token);
    return message;
}

std::string computer_for_service() {
    if (auto named = util::env_var("QUILLMERE_COMPUTER")) return *named;
    return util::computer_name();
}

void send_hold(ResidentState& state, std::string_view space) {
    // The whole hold is sent every time, never a difference from the last one.
    const auto ids = held_subscription_ids(state, space);
    queue_on_link(state, space, OutgoingMessage::of_json(hold_message(ids)));
}

void send_acks(ResidentState& state, std::string_view space, const std::vector<AckItem>& items,
               std::string_view outcome, std::string_view by, const std::optional<std::string>& reason,
               const std::optional<std::string>& session) {
    // One look at the link for the whole batch: either every acknowledgement
    // is queued on the same connection or none is.
    auto sender = state.links.with([&](Links& links) -> std::optional<OutgoingSender> {
        auto it = links.find(std::string(space));
        if (it == links.end()) return std::nullopt;
        return it->second.outgoing;
    });
    // No entry or an entry without a queue ends the batch before any message is built.
    if (!sender) return;
    for (const auto& item : items) {
        // Every item gets its own message with the same outcome, taker, reason and session.
        sender->send(OutgoingMessage::of_json(ack_message(item, outcome, by, reason, session)));
    }
}

}  // namespace resident
