/*
 * Each outgoing queue has one receiver and any number of senders that share it. Closing the
 * receiver closes the queue, so queue_on_link and senders held elsewhere learn at once that the
 * connection ended.
 */
#include "resident/state/link.h"

#include "resident/state/state.h"

namespace resident {

bool OutgoingSender::send(OutgoingMessage message) const { return queue_->push(std::move(message)); }

OutgoingReceiver& OutgoingReceiver::operator=(OutgoingReceiver&& other) noexcept {
    if (this != &other) {
        // The old queue closes before it is let go, so its senders get false instead of filling a
        // queue nobody reads.
        close();
        queue_ = std::move(other.queue_);
    }
    return *this;
}

OutgoingReceiver::~OutgoingReceiver() { close(); }

void OutgoingReceiver::close() {
    if (queue_) queue_->close();
}

Task<OutgoingMessage> OutgoingReceiver::receive() {
    // The local copy keeps the queue alive for the whole wait, even if this receiver is moved from
    // or reassigned meanwhile.
    auto queue = queue_;
    OutgoingMessage next = co_await queue->pop();
    co_return next;
}

std::pair<OutgoingSender, OutgoingReceiver> make_outgoing_queue() {
    auto queue = std::make_shared<OutgoingQueue>();
    return {OutgoingSender(queue), OutgoingReceiver(queue)};
}

bool queue_on_link(ResidentState& state, std::string_view space, OutgoingMessage message) {
    // Only the sender is copied out under the links lock; the push happens after the lock is let
    // go.
    auto sender = state.links.with([&](Links& links) -> std::optional<OutgoingSender> {
        auto it = links.find(std::string(space));
        if (it == links.end()) return std::nullopt;
        return it->second.outgoing;
    });
    return sender && sender->send(std::move(message));
}

}  // namespace resident
