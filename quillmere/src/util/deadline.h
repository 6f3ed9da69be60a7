#pragma once
// A time limit over one asynchronous operation.

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/run_on.h"
#include "util/tasks.h"

namespace util {

namespace detail {
template <class T>
boost::asio::awaitable<std::optional<T>> race_with_timer(std::chrono::steady_clock::time_point until,
                                                         boost::asio::awaitable<T> task) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, until);
    // The timer's wait reports its cancellation as a value: thrown, it would
    // cost an exception (a search of the unwind tables) every time the task wins.
    auto racing = std::move(task) || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto raced = co_await std::move(racing);
    if (raced.index() == 0) co_return std::move(std::get<0>(raced));
    co_return std::nullopt;
}
}  // namespace detail

// The task's result, or none when the time point came first (the task is
// then cancelled). The race runs on a strand of its own, so the caller may
// run on any executor; cancelling the caller cancels the task.
template <class T>
boost::asio::awaitable<std::optional<T>> until_deadline(std::chrono::steady_clock::time_point until,
                                                        boost::asio::awaitable<T> task) {
    auto executor = co_await boost::asio::this_coro::executor;
    const auto strand = new_strand(executor);
    auto race = detail::race_with_timer(until, std::move(task));
    co_return co_await run_on(strand, std::move(race));
}

// The same for a task without a result: whether it ended before the time.
inline boost::asio::awaitable<bool> until_deadline(std::chrono::steady_clock::time_point until,
                                                   boost::asio::awaitable<void> task) {
    auto wrapped = [](boost::asio::awaitable<void> inner) -> boost::asio::awaitable<bool> {
        co_await std::move(inner);
        co_return true;
    };
    auto ended = co_await until_deadline(until, wrapped(std::move(task)));
    co_return ended.has_value();
}

// Ends the calling task with operation_aborted when it has been cancelled:
// for use after a call that reports a cancellation as an ordinary failure.
inline boost::asio::awaitable<void> stop_if_cancelled() {
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
}

}  // namespace util
