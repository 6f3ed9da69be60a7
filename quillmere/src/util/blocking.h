#pragma once
// The pool of threads for blocking work (file locks that wait, child
// processes, keychain calls), kept apart from the threads that run the
// asynchronous tasks so that a blocked call never holds those up.

#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace util {

// The executor of the process's one blocking pool. The pool is made on first
// use and never joined: the process ends without waiting for calls that may
// still block.
boost::asio::any_io_executor blocking_executor();

namespace detail {
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> call_on_pool(F f) {
    co_return f();
}
}  // namespace detail

// Runs f on the blocking pool and resumes the caller on its own executor with
// f's result; an exception thrown by f reaches the caller.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f) {
    co_return co_await boost::asio::co_spawn(blocking_executor(), detail::call_on_pool(std::move(f)),
                                             boost::asio::use_awaitable);
}

}  // namespace util
