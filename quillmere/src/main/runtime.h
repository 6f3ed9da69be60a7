#pragma once
// The program's asynchronous run time: a few threads serve the tasks, and the
// blocking pool (util/blocking.h) serves work that waits.

#include <functional>

#include <boost/asio/awaitable.hpp>

namespace main {

// The threads of a task pool: two to four, by the processors.
unsigned pool_threads();

// Flushes the standard streams and ends the process with the code, without
// exit handlers (which would only destroy what the process leaves anyway).
[[noreturn]] void end_process(int code);

// Runs the task on the run time, served by that many threads (1 for a command
// that does one thing at a time), and ends the process with the code it
// returns, without waiting for tasks or blocking work that are still running.
[[noreturn]] void run_to_exit(std::function<boost::asio::awaitable<int>()> task, unsigned threads);

}  // namespace main
