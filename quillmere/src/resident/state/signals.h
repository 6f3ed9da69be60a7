#pragma once
// Signalling between the resident's tasks: a change notifier, a broadcast
// channel of JSON events, a one-permit signal and an abortable task (the
// asynchronous lock is util/async_mutex.h). Every type here may be used from any thread of a
// multi-threaded io_context, and every wait can be cancelled (for instance by
// `||` of the awaitable operators).
//
// Only the declarations of Asio's awaitable are pulled in here; the channels
// that do the waiting live in signals.cpp.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "util/json.h"

namespace util {
class Doorbell;
}

namespace resident {

template <class T>
using Task = boost::asio::awaitable<T>;


// Wakes the tasks that wait at the moment it is notified. A task arms a
// waiter first, then looks at what it waits for, then awaits the waiter; a
// notification between the look and the await is not lost, and one that came
// before the arming does not count.
class Notifier {
public:
    class Waiter {
    public:
        Waiter(Waiter&&) noexcept;
        Waiter& operator=(Waiter&&) noexcept;
        ~Waiter();
        // Completes at the first notification after the arming (at once when
        // one already came). A waiter serves one wait.
        Task<void> wait();

    private:
        friend class Notifier;
        Waiter(Notifier* owner, std::shared_ptr<util::Doorbell> bell);
        Notifier* owner_;
        std::shared_ptr<util::Doorbell> bell_;
    };

    Notifier() = default;
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    Waiter arm();
    // Wakes every armed waiter; waiters armed later are not woken by it.
    void notify_waiters();

private:
    void disarm(const util::Doorbell* bell);
    std::mutex mutex_;
    std::vector<std::shared_ptr<util::Doorbell>> armed_;
};

// A broadcast of JSON events that keeps the newest `capacity`. Sending never
// blocks; with no receiver the event is dropped. A receiver that falls more
// than `capacity` behind loses the oldest events it has not read and learns
// how many.
class Broadcast {
    struct Shared;

public:
    struct Received {
        std::optional<util::Json> event;  // none when events were missed
        std::uint64_t missed = 0;         // how many, when event is none
    };

    class Receiver {
    public:
        Receiver(Receiver&&) noexcept;
        Receiver& operator=(Receiver&&) noexcept;
        ~Receiver();
        // The next event, or the count of the events lost since the last one.
        Task<Received> receive();
        // Waits until try_receive has something to give. It takes nothing, so
        // it may lose a race (`||`) without losing an event, where a
        // receive that completes as it loses takes its event with it.
        Task<void> ready();
        // The next event or the count lost, when one is there; never waits.
        std::optional<Received> try_receive();

    private:
        friend class Broadcast;
        Receiver(std::shared_ptr<Shared> shared, std::shared_ptr<util::Doorbell> bell,
                 std::uint64_t next);
        std::shared_ptr<Shared> shared_;
        std::shared_ptr<util::Doorbell> bell_;
        std::uint64_t next_;
    };

    explicit Broadcast(std::size_t capacity);
    Broadcast(const Broadcast&) = delete;
    Broadcast& operator=(const Broadcast&) = delete;
    ~Broadcast();

    // A receiver that gets every event sent from now on.
    Receiver subscribe();
    void send(util::Json event);
    std::size_t receiver_count() const;

private:
    std::shared_ptr<Shared> shared_;
};

// A signal with one permit: a notification while nobody waits is kept for
// the next wait; several such notifications keep one permit.
class OnePermit {
public:
    OnePermit();
    ~OnePermit();
    OnePermit(const OnePermit&) = delete;
    OnePermit& operator=(const OnePermit&) = delete;

    void notify_one();
    Task<void> wait();

private:
    std::shared_ptr<util::Doorbell> bell_;
};

// An unbounded first-in, first-out queue between tasks: any number of
// senders, one receiver. Pushing never blocks; once closed, what is queued is
// dropped and later pushes fail.
template <class T>
class AsyncQueue {
public:
    // False when the queue is closed (the value is then dropped).
    bool push(T value) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            items_.push_back(std::move(value));
        }
        ready_.notify_one();
        return true;
    }

    // The oldest value; waits while the queue is empty.
    Task<T> pop() {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (!items_.empty()) {
                    T next = std::move(items_.front());
                    items_.pop_front();
                    co_return next;
                }
            }
            co_await ready_.wait();
        }
    }

    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        items_.clear();
    }

private:
    std::mutex mutex_;
    std::deque<T> items_;
    bool closed_ = false;
    OnePermit ready_;  // rung at every push
};

// A spawned task that any thread may abort. Dropping the handle leaves the
// task running.
class TaskHandle {
public:
    // Cancels the task's current wait and every later one; the task ends
    // with operation_aborted unless it catches it.
    void abort() const;

private:
    struct Control;
    friend TaskHandle spawn_abortable(const boost::asio::any_io_executor& executor, std::string name,
                                      Task<void> task);
    explicit TaskHandle(std::shared_ptr<Control> control);
    std::shared_ptr<Control> control_;
};

// Starts the task on a strand of the executor; nobody waits for it. An
// exception that ends it is logged with its name (its abort is not).
TaskHandle spawn_abortable(const boost::asio::any_io_executor& executor, std::string name, Task<void> task);

}  // namespace resident
