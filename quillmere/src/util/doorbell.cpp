#include "util/doorbell.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace util {

// Each wait runs on a channel of its own, made with the waiter's executor and
// dropped when the wait ends, so no channel outlives the io_context it
// belongs to; the channel is also what makes the wait cancellable.
struct Doorbell::Channel {
    explicit Channel(const asio::any_io_executor& executor) : channel(executor, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

Doorbell::Doorbell() = default;
Doorbell::~Doorbell() = default;

void Doorbell::ring() {
    std::lock_guard lock(mutex_);
    if (channel_) {
        channel_->channel.try_send(boost::system::error_code{});
        channel_.reset();
    } else {
        rung_ = true;
    }
}

asio::awaitable<void> Doorbell::wait() {
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Channel> channel;
    {
        std::lock_guard lock(mutex_);
        if (rung_) {
            rung_ = false;
            co_return;
        }
        channel = std::make_shared<Channel>(executor);
        channel_ = channel;
    }
    // A ring from here on is buffered by the channel.
    auto [failure] = co_await channel->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    if (!failure) co_return;
    {
        std::lock_guard lock(mutex_);
        if (channel_ == channel) channel_.reset();
        else rung_ = true;  // rung as the wait was cancelled: keep it for the next one
    }
    throw boost::system::system_error(failure);
}

}  // namespace util
