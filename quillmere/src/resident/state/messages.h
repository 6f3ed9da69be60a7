#pragma once
// The messages the resident sends to the service on a space's WebSocket, and
// the two senders other parts of the resident use: the hold (which of the
// space's subscriptions this computer holds) and the acknowledgements of
// settled wakes. Both go through the space's outgoing queue; with no live
// connection they are dropped and nothing is kept for later.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace resident {

class ResidentState;

// One settled queue item as an acknowledgement names it.
struct AckItem {
    std::string delivery;      // the delivery id
    std::string subscription;  // the subscription id
};

// The keep-alive, sent as a text frame.
inline constexpr std::string_view kPingText = R"({"type":"ping"})";

// {"type":"hold","subscriptions":[ids],"client":{"name","version","computer"}}.
util::Json hold_message(const std::vector<std::string>& subscription_ids);
// {"type":"ack","id","subscription","outcome","by","reason"(null when none)[,"session"]}.
util::Json ack_message(const AckItem& item, std::string_view outcome, std::string_view by,
                       const std::optional<std::string>& reason, const std::optional<std::string>& session);
// The receipt of a delivery: {"type":"ack","id"}.
util::Json receipt_message(std::string_view delivery_id);
// {"type":"auth","token"}.
util::Json auth_message(std::string_view token);

// The computer's name as the service is told it: QUILLMERE_COMPUTER when set
// (trimmed, not empty), else the computer's own name.
std::string computer_for_service();

// Queues the space's whole current hold; dropped when the space is not connected.
void send_hold(ResidentState& state, std::string_view space);

// Queues one acknowledgement per item, in order, all with the same outcome,
// taker, reason and session; nothing is sent when the space is not connected.
void send_acks(ResidentState& state, std::string_view space, const std::vector<AckItem>& items,
               std::string_view outcome, std::string_view by, const std::optional<std::string>& reason,
               const std::optional<std::string>& session);

}  // namespace resident
