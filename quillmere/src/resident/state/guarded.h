#pragma once
// A value behind its own mutex, reached only by running a plain function
// under the lock. The function's result is returned by value, so no reference
// into the value outlives the lock, and a coroutine cannot be passed: the
// lock is never held across a co_await.
//
// Each guarded value has a rank, and a thread may only take a lock of a rank
// higher than every lock it already holds: the state first, then at most the
// links, then at most one other. A breach is a programming error that would
// deadlock sooner or later; it ends the process at once with a message.

#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>

namespace resident {

enum class LockRank { State = 0, Links = 1, Other = 2 };

namespace detail {

// Records the lock for this thread; ends the process on a breach of the order.
void enter_rank(LockRank rank);
void leave_rank(LockRank rank);

template <class T>
concept Awaitable = requires(T& t) { t.await_ready(); } || requires(T& t) { t.operator co_await(); };

}  // namespace detail

template <class T, LockRank Rank>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Runs f(value) under the lock and returns its result by value.
    template <class F>
    auto with(F&& f) -> std::decay_t<std::invoke_result_t<F, T&>> {
        using R = std::decay_t<std::invoke_result_t<F, T&>>;
        static_assert(!detail::Awaitable<R>, "a coroutine must not run under a lock");
        Held held(mutex_);
        return std::invoke(std::forward<F>(f), value_);
    }

private:
    struct Held {
        explicit Held(std::mutex& m) : lock((detail::enter_rank(Rank), std::unique_lock(m))) {}
        ~Held() {
            lock.unlock();
            detail::leave_rank(Rank);
        }
        std::unique_lock<std::mutex> lock;
    };

    std::mutex mutex_;
    T value_{};
};

}  // namespace resident
