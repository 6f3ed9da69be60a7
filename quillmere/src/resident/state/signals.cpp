/*
 * Implements the notifier, the broadcast, the one-permit signal and the abortable spawn on top of
 * shared Doorbell objects, with plain mutexes guarding the lists. Notifier keeps the doorbells of
 * its armed waiters. notify_waiters takes the whole list and rings it, and a Waiter that goes away
 * removes its own doorbell. Broadcast's Shared block holds a bounded deque of events and a running
 * count `head`. Each Receiver keeps the number of the next event it wants and turns that number
 * into a deque index. spawn_abortable runs the task on a strand with a cancellation slot, and
 * abort posts its emit to that same strand.
 */
#include "resident/state/signals.h"

#include <algorithm>
#include <deque>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "util/doorbell.h"

#include "util/tasks.h"

namespace asio = boost::asio;

namespace resident {

using util::Doorbell;

// --- Notifier -----------------------------------------------------------------

Notifier::Waiter::Waiter(Notifier* owner, std::shared_ptr<Doorbell> bell)
    : owner_(owner), bell_(std::move(bell)) {}

Notifier::Waiter::Waiter(Waiter&& other) noexcept
    : owner_(other.owner_), bell_(std::move(other.bell_)) {}

// The old bell is disarmed before this waiter takes the other's. The other's bell_ is left null,
// so its destructor disarms nothing.
Notifier::Waiter& Notifier::Waiter::operator=(Waiter&& other) noexcept {
    if (this != &other) {
        if (bell_) owner_->disarm(bell_.get());
        owner_ = other.owner_;
        bell_ = std::move(other.bell_);
    }
    return *this;
}

Notifier::Waiter::~Waiter() {
    // A moved-from waiter has a null bell and skips this. Otherwise the bell leaves the armed
    // list, so an unawaited waiter is not rung later.
    if (bell_) owner_->disarm(bell_.get());
}

Task<void> Notifier::Waiter::wait() {
    // The copy keeps the bell alive while the coroutine is suspended, even if the Waiter is moved
    // or destroyed meanwhile.
    auto bell = bell_;
    co_await bell->wait();
}

Notifier::Waiter Notifier::arm() {
    auto bell = std::make_shared<Doorbell>();
    std::lock_guard lock(mutex_);
    armed_.push_back(bell);
    return Waiter(this, std::move(bell));
}

void Notifier::notify_waiters() {
    std::vector<std::shared_ptr<Doorbell>> woken;
    {
        std::lock_guard lock(mutex_);
        // After the swap, armed_ is empty, so waiters armed from here on are not woken by this
        // call. The ringing happens after the mutex is released.
        woken.swap(armed_);
    }
    for (auto& bell : woken) bell->ring();
}

void Notifier::disarm(const Doorbell* bell) {
    std::lock_guard lock(mutex_);
    // Matching is by pointer identity. A bell that was already swapped out by notify_waiters
    // matches nothing, and the call does nothing.
    std::erase_if(armed_, [&](const auto& b) { return b.get() == bell; });
}

// --- Broadcast ----------------------------------------------------------------

struct Broadcast::Shared {
    explicit Shared(std::size_t cap) : capacity(cap) {}
    const std::size_t capacity;
    mutable std::mutex mutex;
    std::deque<util::Json> events;  // the newest events; the last has number head - 1
    std::uint64_t head = 0;         // number of the next event sent
    std::vector<std::shared_ptr<Doorbell>> receivers;
};

// The capacity is raised to at least 1: Broadcast(0) still keeps the newest event.
Broadcast::Broadcast(std::size_t capacity) : shared_(std::make_shared<Shared>(std::max<std::size_t>(capacity, 1))) {}

Broadcast::~Broadcast() = default;

Broadcast::Receiver Broadcast::subscribe() {
    auto bell = std::make_shared<Doorbell>();
    std::lock_guard lock(shared_->mutex);
    shared_->receivers.push_back(bell);
    // The new receiver starts at head, so it skips every event already in the deque.
    return Receiver(shared_, std::move(bell), shared_->head);
}

void Broadcast::send(util::Json event) {
    std::lock_guard lock(shared_->mutex);
    // With no receiver, head does not move, so the dropped event takes no number and no later
    // receiver can count it as missed.
    if (shared_->receivers.empty()) return;
    shared_->events.push_back(std::move(event));
    // head still advances after the pop, so oldest (head minus size) moves up by one.
    if (shared_->events.size() > shared_->capacity) shared_->events.pop_front();
    ++shared_->head;
    for (auto& bell : shared_->receivers) bell->ring();
}

std::size_t Broadcast::receiver_count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->receivers.size();
}

Broadcast::Receiver::Receiver(std::shared_ptr<Shared> shared, std::shared_ptr<Doorbell> bell, std::uint64_t next)
    : shared_(std::move(shared)), bell_(std::move(bell)), next_(next) {}

Broadcast::Receiver::Receiver(Receiver&& other) noexcept
    : shared_(std::move(other.shared_)), bell_(std::move(other.bell_)), next_(other.next_) {}

Broadcast::Receiver& Broadcast::Receiver::operator=(Receiver&& other) noexcept {
    if (this != &other) {
        // `gone` takes this receiver's old members; its destructor unsubscribes the old bell when
        // the scope ends.
        Receiver gone(std::move(*this));
        shared_ = std::move(other.shared_);
        bell_ = std::move(other.bell_);
        next_ = other.next_;
    }
    return *this;
}

Broadcast::Receiver::~Receiver() {
    // A moved-from receiver has a null shared_ and holds no subscription.
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    std::erase(shared_->receivers, bell_);
}

std::optional<Broadcast::Received> Broadcast::Receiver::try_receive() {
    std::lock_guard lock(shared_->mutex);
    // Example: capacity 3 and head 10 hold events 7, 8 and 9, so oldest is 7. A receiver at next_
    // 5 gets missed 2 and moves to 7. Its next call returns events[0], which is event 7.
    const std::uint64_t oldest = shared_->head - shared_->events.size();
    if (next_ < oldest) {
        Received lost{std::nullopt, oldest - next_};
        next_ = oldest;
        return lost;
    }
    if (next_ < shared_->head) {
        // The event is copied, because other receivers still need it.
        Received got{shared_->events[next_ - oldest], 0};
        ++next_;
        return got;
    }
    return std::nullopt;
}

// The loop is needed because a ring may belong to an event that an earlier try_receive already
// took, so a wake can find nothing.
Task<Broadcast::Received> Broadcast::Receiver::receive() {
    for (;;) {
        if (auto got = try_receive()) co_return std::move(*got);
        // Every send rings the bell, so an event sent after the look above
        // ends this wait at once.
        co_await bell_->wait();
    }
}

Task<void> Broadcast::Receiver::ready() {
    for (;;) {
        {
            std::lock_guard lock(shared_->mutex);
            // This only looks and leaves next_ alone. Lost events also satisfy it, since next_ is
            // then below head.
            if (next_ < shared_->head) co_return;
        }
        co_await bell_->wait();
    }
}

// --- OnePermit ----------------------------------------------------------------

OnePermit::OnePermit() : bell_(std::make_shared<Doorbell>()) {}
OnePermit::~OnePermit() = default;

void OnePermit::notify_one() { bell_->ring(); }

// The pointer copy keeps the bell alive if the OnePermit is destroyed during the wait.
Task<void> OnePermit::wait() {
    auto bell = bell_;
    co_await bell->wait();
}

// --- TaskHandle ---------------------------------------------------------------

struct TaskHandle::Control {
    explicit Control(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)) {}
    asio::strand<asio::any_io_executor> strand;
    // Both touched only on the strand: no cancellation is emitted into a
    // task that has ended.
    asio::cancellation_signal signal;
    bool ended = false;
};

TaskHandle::TaskHandle(std::shared_ptr<Control> control) : control_(std::move(control)) {}

void TaskHandle::abort() const {
    auto control = control_;
    asio::post(control->strand, [control] {
        // If the task has ended, abort does nothing. Emitting on the strand orders the check
        // against the completion handler's write of ended.
        if (!control->ended) control->signal.emit(asio::cancellation_type::terminal);
    });
}

TaskHandle spawn_abortable(const asio::any_io_executor& executor, std::string name, Task<void> task) {
    auto control = std::make_shared<TaskHandle::Control>(executor);
    // The completion handler owns a share of the control, so the signal its
    // slot belongs to lives until the task is done, handle or no handle.
    asio::co_spawn(control->strand, std::move(task),
                   asio::bind_cancellation_slot(control->signal.slot(),
                                                [control, logged = util::log_if_failed(std::move(name))](
                                                    std::exception_ptr error) {
                                                    // Once this is set, every later abort is a no-op.
                                                    control->ended = true;
                                                    logged(error);
                                                }));
    return TaskHandle(control);
}

}  // namespace resident
