#pragma once
// Small tools for the program's tasks.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace util {

// Waits for the duration in milliseconds (a negative one counts as 0).
boost::asio::awaitable<void> sleep_ms(std::int64_t ms);

// Waits until the monotonic clock reaches the time (at once when it has).
boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point when);

// Starts the task on a new strand of the executor; nobody waits for it. An
// exception that ends it is logged with the task's name ("{name} stopped:
// {why}"); a cancellation is not.
void spawn_detached(const boost::asio::any_io_executor& executor, std::string name,
                    boost::asio::awaitable<void> task);

// The completion handler of such a task: logs how it failed.
std::function<void(std::exception_ptr)> log_if_failed(std::string name);

// Runs the task made by `make` for as long as the process runs: when it
// ends, or fails, the end is logged with its name and a new one starts
// after `pause_ms`.
boost::asio::awaitable<void> keep_running(std::string name, std::function<boost::asio::awaitable<void>()> make,
                                          std::int64_t pause_ms = 1000);

// A new strand on the run time behind the executor (itself a strand or not):
// a task started on it runs one step at a time, so the awaitable operators
// (`||`, `&&`) may cancel its waits safely, while other tasks run in parallel.
boost::asio::any_io_executor new_strand(const boost::asio::any_io_executor& executor);

// Whether the executor is a strand, on which tasks and handlers take turns.
bool is_strand(const boost::asio::any_io_executor& executor);

}  // namespace util
