#pragma once
// Small tools for the program's tasks.

#include <chrono>
#include <cstdint>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace util {

// Waits for the duration in milliseconds (a negative one counts as 0).
boost::asio::awaitable<void> sleep_ms(std::int64_t ms);

// Waits until the monotonic clock reaches the time (at once when it has).
boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point when);

// Starts the task on a new strand of the executor; nobody waits for it, and
// an exception that leaves it is dropped.
void spawn_detached(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);

// A new strand on the run time behind the executor (itself a strand or not):
// a task started on it runs one step at a time, so the awaitable operators
// (`||`, `&&`) may cancel its waits safely, while other tasks run in parallel.
boost::asio::any_io_executor new_strand(const boost::asio::any_io_executor& executor);

}  // namespace util
