/*
 * Checks that a task started with spawn_abortable keeps running to its end after its TaskHandle is
 * destroyed, rather than being cancelled with it.
 */
#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/io_context.hpp>

#include "resident/state/signals.h"
#include "util/tasks.h"

namespace {

resident::Task<void> sleep_twice(std::atomic<int>* woke) {
    co_await util::sleep_ms(5);
    ++*woke;
    co_await util::sleep_ms(5);
    ++*woke;
}

}  // namespace

TEST(TaskHandle, ATaskWhoseHandleWasReleasedRunsOn) {
    boost::asio::io_context io;
    std::atomic<int> woke{0};
    {
        // The handle goes out of scope before io.run() starts anything. Seeing both sleeps finish
        // (woke == 2) shows that dropping the handle does not abort the task.
        resident::TaskHandle handle = resident::spawn_abortable(io.get_executor(), "a test task", sleep_twice(&woke));
    }
    io.run();
    EXPECT_EQ(woke.load(), 2);
}
