#include "resident/state/link.h"

#include <deque>
#include <mutex>

#include "resident/state/state.h"

namespace resident {

namespace detail {

struct OutgoingQueue {
    std::mutex mutex;
    std::deque<OutgoingMessage> messages;
    bool closed = false;
    OnePermit ready;  // rung at every push
};

}  // namespace detail

bool OutgoingSender::send(OutgoingMessage message) const {
    {
        std::lock_guard lock(queue_->mutex);
        if (queue_->closed) return false;
        queue_->messages.push_back(std::move(message));
    }
    queue_->ready.notify_one();
    return true;
}

OutgoingReceiver& OutgoingReceiver::operator=(OutgoingReceiver&& other) noexcept {
    if (this != &other) {
        close();
        queue_ = std::move(other.queue_);
    }
    return *this;
}

OutgoingReceiver::~OutgoingReceiver() { close(); }

void OutgoingReceiver::close() {
    if (!queue_) return;
    std::lock_guard lock(queue_->mutex);
    queue_->closed = true;
    queue_->messages.clear();
}

Task<OutgoingMessage> OutgoingReceiver::receive() {
    auto queue = queue_;
    for (;;) {
        {
            std::lock_guard lock(queue->mutex);
            if (!queue->messages.empty()) {
                OutgoingMessage next = std::move(queue->messages.front());
                queue->messages.pop_front();
                co_return next;
            }
        }
        co_await queue->ready.wait();
    }
}

std::pair<OutgoingSender, OutgoingReceiver> make_outgoing_queue() {
    auto queue = std::make_shared<detail::OutgoingQueue>();
    return {OutgoingSender(queue), OutgoingReceiver(queue)};
}

bool queue_on_link(ResidentState& state, std::string_view space, OutgoingMessage message) {
    auto sender = state.links.with([&](Links& links) -> std::optional<OutgoingSender> {
        auto it = links.find(std::string(space));
        if (it == links.end()) return std::nullopt;
        return it->second.outgoing;
    });
    return sender && sender->send(std::move(message));
}

}  // namespace resident
