#pragma once
// The pool of threads for blocking work (file locks that wait, child
// processes, keychain calls), kept apart from the threads that run the
// asynchronous tasks so that a blocked call never holds those up.

#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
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
// f's result; an exception thrown by f reaches the caller. A blocking call
// cannot be cut short: a cancellation of the caller takes effect at its next
// wait after f has returned. (None is handed to the spawned call: the Asio of
// Boost 1.81 would hand it over to the pool after the call may have ended,
// through memory freed by then.)
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f) {
    co_return co_await boost::asio::co_spawn(
        blocking_executor(), detail::call_on_pool(std::move(f)),
        boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}

}  // namespace util
