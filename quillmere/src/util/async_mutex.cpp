/*
 * Grants the lock at once when it is free, otherwise queues a shared Waiting record and sleeps on
 * its doorbell. unlock hands the lock straight to the front waiter by setting granted and ringing,
 * so locked_ stays true across the handover and no newcomer can take it in between. locked_,
 * queue_ and every granted flag are touched only under mutex_. Moving a Guard empties the source,
 * so each lock is released exactly once.
 */
#include "util/async_mutex.h"

#include <exception>
#include <utility>

#include "util/doorbell.h"

namespace util {

struct AsyncMutex::Waiting {
    Doorbell bell;
    bool granted = false;  // under the mutex's mutex_
};

AsyncMutex::AsyncMutex() = default;
AsyncMutex::~AsyncMutex() = default;

AsyncMutex::Guard::Guard(AsyncMutex* owner) : owner_(owner) {}
AsyncMutex::Guard::Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        if (owner_) owner_->unlock();
        owner_ = std::exchange(other.owner_, nullptr);
    }
    return *this;
}
AsyncMutex::Guard::~Guard() {
    if (owner_) owner_->unlock();
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    // Shared with the queue, so the record and its doorbell stay alive while unlock rings it after
    // leaving mutex_.
    auto waiting = std::make_shared<Waiting>();
    {
        std::lock_guard lock(mutex_);
        if (!locked_) {
            locked_ = true;
            co_return Guard(this);
        }
        queue_.push_back(waiting);
    }
    std::exception_ptr failure;
    try {
        co_await waiting->bell.wait();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        bool owned = false;
        {
            std::lock_guard lock(mutex_);
            owned = waiting->granted;
            // Not granted means unlock never popped the record, so it must leave the queue here,
            // or a later unlock would hand the lock to a waiter that has gone.
            if (!owned) std::erase(queue_, waiting);
        }
        // Handed the lock just as the wait was cancelled: pass it on.
        if (owned) unlock();
        std::rethrow_exception(failure);
    }
    co_return Guard(this);
}

void AsyncMutex::unlock() {
    std::shared_ptr<Waiting> next;
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) {
            locked_ = false;
            return;
        }
        next = queue_.front();
        queue_.erase(queue_.begin());
        next->granted = true;
    }
    next->bell.ring();
}

}  // namespace util
