#pragma once
// Awaiting a task that runs on another executor, such as a strand of its own.
//
// `co_await co_spawn(other, task, use_awaitable)` is not used for this: with
// the Asio of Boost 1.81, the caller's cancellation reaches the task through a
// handler that hands a raw pointer to its own signal to the other executor.
// When the task ends before that hand-over runs, the caller resumes, its slot
// is cleared, the handler and its signal are freed, and the hand-over then
// emits on freed memory. Here the caller's slot holds only a share of a state
// of our own, the hand-over runs on the task's executor, and it emits nothing
// once the task has ended.

#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace util {

namespace detail {

// The task's end of a cancellation: touched only on the task's executor.
struct AwaitedTask {
    explicit AwaitedTask(boost::asio::any_io_executor on) : executor(std::move(on)) {}
    boost::asio::any_io_executor executor;
    boost::asio::cancellation_signal signal;
    bool ended = false;
};

// Sits in the caller's cancellation slot and carries each cancellation over
// to the task's executor.
struct CarryCancellation {
    std::shared_ptr<AwaitedTask> task;
    void operator()(boost::asio::cancellation_type_t type) const {
        boost::asio::post(task->executor, [task = task, type] {
            if (!task->ended) task->signal.emit(type);
        });
    }
};

template <class T>
struct StartOn {
    boost::asio::any_io_executor executor;
    boost::asio::awaitable<T> task;

    template <class Handler>
    void operator()(Handler handler) {
        auto awaited = std::make_shared<AwaitedTask>(executor);
        auto caller_slot = boost::asio::get_associated_cancellation_slot(handler);
        if (caller_slot.is_connected()) caller_slot.template emplace<CarryCancellation>(awaited);
        // Keeps the caller's executor busy until the caller has its answer,
        // as co_spawn itself does.
        auto resume_on = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                             boost::asio::execution::outstanding_work.tracked);
        // Runs on the task's executor, where every emit of the signal runs too.
        auto finish = [awaited, resume_on, handler = std::move(handler)](std::exception_ptr error,
                                                                          auto&&... value) mutable {
            awaited->ended = true;
            boost::asio::dispatch(resume_on, [handler = std::move(handler), error,
                                              ... value = std::move(value)]() mutable {
                std::move(handler)(error, std::move(value)...);
            });
        };
        boost::asio::co_spawn(executor, std::move(task),
                              boost::asio::bind_cancellation_slot(awaited->signal.slot(), std::move(finish)));
    }
};

// How a spawned task of that result completes.
template <class T>
struct CompletionOf {
    using type = void(std::exception_ptr, T);
};
template <>
struct CompletionOf<void> {
    using type = void(std::exception_ptr);
};

}  // namespace detail

// Runs the task on the executor and resumes the caller on its own with the
// task's result or exception. Cancelling the caller cancels the task (on the
// task's executor); a cancellation that comes once the task has ended is
// dropped.
template <class T>
boost::asio::awaitable<T> run_on(boost::asio::any_io_executor executor, boost::asio::awaitable<T> task) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, typename detail::CompletionOf<T>::type>(
        detail::StartOn<T>{std::move(executor), std::move(task)}, boost::asio::use_awaitable);
}

}  // namespace util
