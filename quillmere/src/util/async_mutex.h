#pragma once
// An asynchronous mutual-exclusion lock: the one kind of lock that may be
// held across a co_await. Waiters are served first come, first served; a
// waiter whose wait is cancelled leaves the queue (and passes the lock on
// when it was handed it just then). Usable from any thread.

#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace util {

class AsyncMutex {
public:
    // Releases the lock when it goes.
    class Guard {
    public:
        Guard(Guard&&) noexcept;
        Guard& operator=(Guard&&) noexcept;
        ~Guard();

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* owner);
        AsyncMutex* owner_;
    };

    AsyncMutex();
    ~AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    boost::asio::awaitable<Guard> lock();

private:
    struct Waiting;
    void unlock();
    std::mutex mutex_;
    bool locked_ = false;
    std::vector<std::shared_ptr<Waiting>> queue_;  // first come, first served
};

}  // namespace util
