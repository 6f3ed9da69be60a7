/*
 * Records every event, tray redraw and notification in order under one mutex and wakes waiters
 * through a condition variable, so a test thread can block until the application's threads have
 * handed enough.
 */
#include "support/recording_sink.h"

namespace app_testing {

void RecordingSink::emit_event(const Json& event) { add({Handed::Kind::event, event, std::nullopt}); }

void RecordingSink::redraw_tray(std::optional<Json> status) {
    add({Handed::Kind::tray, std::move(status), std::nullopt});
}

void RecordingSink::notify(const AppNotification& notification) {
    add({Handed::Kind::notification, std::nullopt, notification});
}

void RecordingSink::run_on_main(std::function<void()> task) { task(); }

std::vector<Handed> RecordingSink::handed() const {
    std::lock_guard guard(mutex_);
    return handed_;
}

bool RecordingSink::wait_for(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, limit, [&] { return handed_.size() >= count; });
}

void RecordingSink::add(Handed handed) {
    {
        std::lock_guard guard(mutex_);
        handed_.push_back(std::move(handed));
    }
    // Notified after the lock is released, so a woken waiter doesn't block at once on the mutex.
    changed_.notify_all();
}

}  // namespace app_testing
