/*
 * Coroutine helpers on Boost.Asio: timers that suspend the current task, a detached launch on a
 * fresh strand with failures logged, a loop that restarts a task after a pause, and strand
 * detection and creation. Cancellation arrives as an operation_aborted system_error and is not
 * logged as a failure.
 */
#include "util/tasks.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "util/log.h"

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

namespace {

// Why the task ended; none for a cancellation or a normal end.
std::optional<std::string> failure_of(std::exception_ptr error) {
    if (!error) return std::nullopt;
    try {
        // Rethrowing is the only way to inspect the stored exception's type.
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        // Asio reports a cancelled wait this way; it is treated like a normal end, so cancelled
        // tasks leave no log line.
        if (e.code() == boost::asio::error::operation_aborted) return std::nullopt;
        return e.what();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an unknown failure";
    }
}

}  // namespace

std::function<void(std::exception_ptr)> log_if_failed(std::string name) {
    return [name = std::move(name)](std::exception_ptr error) {
        if (auto why = failure_of(error)) log_line("", fmt::format("{} stopped: {}", name, *why));
    };
}

void spawn_detached(const boost::asio::any_io_executor& executor, std::string name,
                    boost::asio::awaitable<void> task) {
    boost::asio::co_spawn(new_strand(executor), std::move(task), log_if_failed(std::move(name)));
}

boost::asio::awaitable<void> keep_running(std::string name, std::function<boost::asio::awaitable<void>()> make,
                                          std::int64_t pause_ms) {
    for (;;) {
        // Kept when make() returns normally, giving "{name} stopped: it ended; starting it again".
        std::string why = "it ended";
        try {
            co_await make();
        } catch (const boost::system::system_error& e) {
            // Rethrown so a cancellation ends the loop instead of being logged and restarted;
            // exceptions not derived from std::exception also leave the loop.
            if (e.code() == boost::asio::error::operation_aborted) throw;
            why = e.what();
        } catch (const std::exception& e) {
            why = e.what();
        }
        log_line("", fmt::format("{} stopped: {}; starting it again", name, why));
        co_await sleep_ms(pause_ms);
    }
}

bool is_strand(const boost::asio::any_io_executor& executor) {
    using IoExecutor = boost::asio::io_context::executor_type;
    // Only strands over an io_context executor or over any_io_executor are recognised; a strand
    // over any other executor type reads as false.
    return executor.target<boost::asio::strand<IoExecutor>>() != nullptr ||
           executor.target<boost::asio::strand<boost::asio::any_io_executor>>() != nullptr;
}

boost::asio::any_io_executor new_strand(const boost::asio::any_io_executor& executor) {
    using IoExecutor = boost::asio::io_context::executor_type;
    // A strand over a strand is avoided by taking its inner io_context executor, so the new strand
    // is independent of the old one rather than queued behind it.
    if (const auto* strand = executor.target<boost::asio::strand<IoExecutor>>())
        return boost::asio::make_strand(strand->get_inner_executor());
    if (const auto* io = executor.target<IoExecutor>()) return boost::asio::make_strand(*io);
    // Any other executor, a strand<any_io_executor> included, is wrapped as it is.
    return boost::asio::make_strand(executor);
}

}  // namespace util
