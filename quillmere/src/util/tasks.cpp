#include "util/tasks.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace util {

boost::asio::awaitable<void> sleep_ms(std::int64_t ms) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(std::max<std::int64_t>(ms, 0)));
    co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point when) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_at(when);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

void spawn_detached(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task) {
    boost::asio::co_spawn(new_strand(executor), std::move(task), boost::asio::detached);
}

boost::asio::any_io_executor new_strand(const boost::asio::any_io_executor& executor) {
    using IoExecutor = boost::asio::io_context::executor_type;
    if (const auto* strand = executor.target<boost::asio::strand<IoExecutor>>())
        return boost::asio::make_strand(strand->get_inner_executor());
    if (const auto* io = executor.target<IoExecutor>()) return boost::asio::make_strand(*io);
    return boost::asio::make_strand(executor);
}

}  // namespace util
