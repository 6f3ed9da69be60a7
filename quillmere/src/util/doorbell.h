#pragma once
// A wake-up for one waiter at a time, the building block of the program's
// asynchronous locks and signals. A ring while nobody waits is kept until the
// next wait; rings never block; a wait may be cancelled (for instance by `||`
// of the awaitable operators). Usable from any thread.

#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace util {

class Doorbell {
public:
    Doorbell();
    ~Doorbell();
    Doorbell(const Doorbell&) = delete;
    Doorbell& operator=(const Doorbell&) = delete;

    void ring();
    // Completes at the next ring (at once when one is kept).
    boost::asio::awaitable<void> wait();

private:
    struct Channel;
    std::mutex mutex_;
    bool rung_ = false;
    std::shared_ptr<Channel> channel_;  // the running wait's, none while nobody waits
};

}  // namespace util
