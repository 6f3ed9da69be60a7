#pragma once
// Running a `claude` child from a task without holding a thread of the
// shared blocking pool: a turn may block for half an hour, and the pool's
// few threads serve keychain calls and lock waits too.

#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace resume {

namespace detail {

// The work and the awaiting task's handler, shared between the thread and
// the code that starts it, so that a thread that cannot be made still lets
// the handler answer.
template <class Handler, class F>
struct OwnThreadJob {
    using Result = std::invoke_result_t<F&>;
    using Executor = boost::asio::associated_executor_t<Handler>;

    OwnThreadJob(Handler h, F f)
        : work(std::move(f)),
          guard(boost::asio::get_associated_executor(h)),
          handler(std::move(h)) {}

    // Hands the outcome back to the awaiting task on its own executor.
    void finish(std::exception_ptr error, std::optional<Result> result) {
        auto executor = guard.get_executor();
        boost::asio::post(executor, [handler = std::move(handler), error, result = std::move(result)]() mutable {
            if (error) handler(error, Result{});
            else handler(nullptr, std::move(*result));
        });
        guard.reset();
    }

    void run() {
        std::exception_ptr error;
        std::optional<Result> result;
        try {
            result.emplace(work());
        } catch (...) {
            error = std::current_exception();
        }
        finish(error, std::move(result));
    }

    F work;
    boost::asio::executor_work_guard<Executor> guard;
    Handler handler;
};

}  // namespace detail

// Runs f on a new thread of its own and resumes the awaiting task on its own
// executor with f's result. An exception from f, or the failure to make the
// thread (std::system_error), reaches the task. The result type must be
// default-constructible.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_own_thread(F f) {
    using Result = std::invoke_result_t<F&>;
    auto start = [](auto handler, F work) {
        using Job = detail::OwnThreadJob<decltype(handler), F>;
        auto job = std::make_shared<Job>(std::move(handler), std::move(work));
        try {
            std::thread([job] { job->run(); }).detach();
        } catch (const std::system_error&) {
            job->finish(std::current_exception(), std::nullopt);
        }
    };
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr, Result)>(
        std::move(start), boost::asio::use_awaitable, std::move(f));
}

}  // namespace resume
