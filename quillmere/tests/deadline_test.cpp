#include <gtest/gtest.h>

#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/run_async.h"
#include "util/deadline.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {
asio::awaitable<int> quick() { co_return 5; }
asio::awaitable<std::string> after_a_won_race() {
    const auto until = std::chrono::steady_clock::now() + 10s;
    auto task = quick();
    auto won = co_await util::until_deadline(until, std::move(task));
    auto state = co_await asio::this_coro::cancellation_state;
    std::string out = std::to_string(won.value_or(0)) + " " + std::to_string(static_cast<int>(state.cancelled()));
    co_await util::sleep_ms(1);
    co_return out;
}

// The caller's own race is won by a wait as short as the task's, so the
// caller is cancelled about when the task (on the deadline's strand) ends:
// now before, now after. Returns the rounds that came back.
asio::awaitable<int> callers_cancelled_as_their_tasks_end(int rounds) {
    using namespace asio::experimental::awaitable_operators;
    int ended = 0;
    for (int round = 0; round < rounds; ++round) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        auto racing = util::until_deadline(until, util::sleep_ms(0)) || util::sleep_ms(0);
        co_await std::move(racing);
        ++ended;
    }
    co_return ended;
}
}  // namespace

TEST(Deadline, ACallerCancelledAsItsTaskEndsIsSafe) {
    EXPECT_EQ(testing_support::run_async(callers_cancelled_as_their_tasks_end(20'000), 4), 20'000);
}

TEST(Deadline, AWonRaceLeavesTheCallerUncancelled) {
    asio::io_context io;
    auto done = asio::co_spawn(io, after_a_won_race(), asio::use_future);
    io.run();
    EXPECT_EQ(done.get(), "5 0");
    // The same inside a task that can be aborted.
    asio::io_context io2;
    asio::cancellation_signal signal;
    auto done2 = asio::co_spawn(io2, after_a_won_race(), asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    io2.run();
    EXPECT_EQ(done2.get(), "5 0");
}
