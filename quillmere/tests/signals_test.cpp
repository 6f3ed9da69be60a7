/*
 * Tests the resident's asynchronous signalling pieces on Boost.Asio coroutines: a notifier, a
 * broadcast channel, a one-permit stop signal, an async mutex, abortable task handles, outgoing
 * link queues and the state's change notices. Two local helpers shape most tests. ends_within
 * races a wait against a timer and reports whether the wait ended first. run_parked_then drives a
 * task until only waits remain and then fires a signal from another thread, so the signal always
 * comes after the wait. The remaining tests run their tasks to the end with run_async from the
 * support code.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "resident/state/link.h"
#include "resident/state/signals.h"
#include "util/async_mutex.h"
#include "resident/state/state.h"
#include "support/run_async.h"
#include "support/temp_home.h"
#include "util/tasks.h"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using resident::Task;
using testing_support::run_async;
using util::Json;

namespace {

// A wait that should not end: true when it ended within the time.
Task<bool> ends_within(Task<void> wait, std::chrono::milliseconds limit) {
    // The timer runs on the coroutine's own executor. The || operator resumes with whichever side
    // finishes first and cancels the other, so index 0 means the wait won.
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto first = co_await (std::move(wait) || timer.async_wait(asio::use_awaitable));
    co_return first.index() == 0;
}

// Runs the task on this thread until it has nothing left to do but wait (so
// its waits are parked), then runs `signal` on another thread and the task to
// its end: the signal comes after the wait, never before it.
template <class T>
T run_parked_then(Task<T> task, std::function<void()> signal) {
    asio::io_context io;
    // use_future keeps the task's result, or the exception it threw, for after io has stopped.
    auto result = asio::co_spawn(io, std::move(task), asio::use_future);
    // poll runs only handlers that are ready and never blocks; looping until a pass runs none
    // leaves the task parked on its waits.
    while (io.poll() > 0) {
    }
    std::thread other(std::move(signal));
    // run returns once the task and all the work it started are done. The join follows so the
    // signal thread has ended before result.get.
    io.run();
    other.join();
    return result.get();
}

TEST(Notifier, WakesOnlyWaitersArmedBeforeTheNotification) {
    resident::Notifier notifier;
    // An arm taken before notify_waiters is woken even though its wait starts later. An arm taken
    // afterwards is not, so its wait runs out after 30 ms.
    auto armed = notifier.arm();
    notifier.notify_waiters();  // between the look at the state and the await
    auto late = notifier.arm();
    EXPECT_TRUE(run_async(ends_within(armed.wait(), 2s)));
    EXPECT_FALSE(run_async(ends_within(late.wait(), 30ms)));
}

TEST(Notifier, WakesEveryParkedWaiterFromAnotherThread) {
    resident::Notifier notifier;
    auto a = notifier.arm();
    auto b = notifier.arm();
    auto test = [&]() -> Task<int> {
        // && waits for both sides, and each side is a bool, so the sum is 2 only if both waits
        // ended in time.
        auto both = co_await (ends_within(a.wait(), 2s) && ends_within(b.wait(), 2s));
        co_return std::get<0>(both) + std::get<1>(both);
    };
    EXPECT_EQ(run_parked_then(test(), [&] { notifier.notify_waiters(); }), 2);
}

TEST(Broadcast, LaggingReceiverLearnsHowManyItMissed) {
    // The channel keeps 256 events, and the event sent before subscribing is never seen. The 300
    // sends exceed that by 44, so events 0 to 43 are dropped: the first receive reports missed 44,
    // and the next two give 44 and 45.
    resident::Broadcast channel(256);
    channel.send(Json("before anybody listens"));
    auto receiver = channel.subscribe();
    for (int i = 0; i < 300; ++i) channel.send(Json(i));  // never blocks

    auto test = [&]() -> Task<std::vector<std::string>> {
        std::vector<std::string> seen;
        for (int i = 0; i < 3; ++i) {
            auto got = co_await receiver.receive();
            seen.push_back(got.event ? util::dump(*got.event) : "missed " + std::to_string(got.missed));
        }
        co_return seen;
    };
    EXPECT_EQ(run_async(test()), (std::vector<std::string>{"missed 44", "44", "45"}));
}

TEST(Broadcast, ParkedReceiverGetsTheEventSentFromAnotherThread) {
    resident::Broadcast channel(4);
    auto receiver = channel.subscribe();
    auto test = [&]() -> Task<std::string> {
        auto got = co_await receiver.receive();
        co_return got.event ? util::dump(*got.event) : "";
    };
    EXPECT_EQ(run_parked_then(test(), [&] { channel.send(Json{{"event", "changed"}}); }), R"({"event":"changed"})");
}

TEST(Broadcast, AReadyThatLosesARaceLeavesTheEvent) {
    resident::Broadcast channel(4);
    auto receiver = channel.subscribe();
    auto test = [&]() -> Task<std::vector<std::string>> {
        std::vector<std::string> seen;
        for (int i = 0; i < 20; ++i) {
            channel.send(Json(i));
            // Both sides are ready at once; whichever wins, the event stays.
            co_await (receiver.ready() || util::sleep_ms(0));
            auto got = receiver.try_receive();
            seen.push_back(got && got->event ? util::dump(*got->event) : "none");
        }
        // Each of the 20 events was taken exactly once, so nothing is left to receive.
        EXPECT_FALSE(receiver.try_receive());
        co_return seen;
    };
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) expected.push_back(std::to_string(i));
    EXPECT_EQ(run_async(test()), expected);
}

TEST(OnePermit, KeepsOneNotificationForTheNextWaiter) {
    // Two notifications before any wait leave a single permit: the first wait ends and the second
    // times out.
    resident::OnePermit stop;
    stop.notify_one();
    stop.notify_one();
    EXPECT_TRUE(run_async(ends_within(stop.wait(), 2s)));
    EXPECT_FALSE(run_async(ends_within(stop.wait(), 30ms)));
}

TEST(AsyncMutex, OneHolderAtATimeAndCancelledWaitersPassItOn) {
    util::AsyncMutex mutex;
    auto test = [&]() -> Task<int> {
        // inside counts the current holders and most keeps the highest count seen, so a result of
        // 1 means there were never two holders at once.
        std::atomic<int> inside{0}, most{0}, done{0};
        auto worker = [&]() -> Task<void> {
            for (int i = 0; i < 20; ++i) {
                auto guard = co_await mutex.lock();
                most = std::max(most.load(), ++inside);
                asio::steady_timer pause(co_await asio::this_coro::executor, 100us);
                co_await pause.async_wait(asio::use_awaitable);
                --inside;
            }
            ++done;
        };
        {
            // The guard holds the lock for this block, and ends_within cancels the inner attempt
            // after 10 ms. The workers below can finish only if that cancelled waiter did not keep
            // the lock.
            auto held = co_await mutex.lock();
            // A waiter that gives up must not take the lock with it.
            EXPECT_FALSE(co_await ends_within([&]() -> Task<void> { co_await mutex.lock(); }(), 10ms));
        }
        // Each worker on a strand of its own, so that they run on all the threads.
        const auto executor = co_await asio::this_coro::executor;
        auto apart = [&executor](Task<void> task) {
            // Each worker runs on a new strand of the same executor and is awaited here, so the
            // three can hold or wait for the lock in parallel.
            return asio::co_spawn(util::new_strand(executor), std::move(task), asio::use_awaitable);
        };
        co_await (apart(worker()) && apart(worker()) && apart(worker()));
        EXPECT_EQ(done.load(), 3);
        co_return most.load();
    };
    EXPECT_EQ(run_async(test(), 3), 1);
}

// Waits an hour unless aborted; tells whether it was.
Task<void> wait_forever(std::atomic<bool>& aborted) {
    // Cancelling the hour-long wait throws system_error, which is caught to record the abort, and
    // the coroutine then ends normally.
    asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
    try {
        co_await forever.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
        aborted = true;
    }
}

TEST(TaskHandle, AbortFromAnotherThreadEndsTheParkedTask) {
    std::optional<resident::TaskHandle> handle;
    std::atomic<bool> aborted{false};
    auto test = [&]() -> Task<void> {
        // The handle is stored outside the task so the other thread can abort it, while the
        // spawned task stays parked on its timer.
        handle = resident::spawn_abortable(co_await asio::this_coro::executor, "a test task", wait_forever(aborted));
    };
    // Returns only once the task has ended. The handle goes before the
    // context: its strand belongs to the context.
    run_parked_then(test(), [&] {
        // The abort and the reset both happen on the signal thread, before io.run returns and the
        // context is destroyed.
        handle->abort();
        handle.reset();
    });
    EXPECT_TRUE(aborted);
}

TEST(Links, MessagesReachOnlyALiveConnectionInOrder) {
    testing_support::TempHome home;
    resident::ResidentState state(nullptr, {});
    // No link exists for "personal" yet, so queueing is refused.
    EXPECT_FALSE(resident::queue_on_link(state, "personal", resident::OutgoingMessage::of_text("x")));

    auto [sender, receiver] = resident::make_outgoing_queue();
    // Storing the sender in the links map is what makes the link live for queue_on_link.
    state.links.with([&](resident::Links& links) { links["personal"].outgoing = sender; });
    EXPECT_TRUE(resident::queue_on_link(state, "personal", resident::OutgoingMessage::of_json(Json{{"type", "ack"}})));
    EXPECT_TRUE(resident::queue_on_link(state, "personal", resident::OutgoingMessage::close()));
    auto test = [&]() -> Task<std::string> {
        auto first = co_await receiver.receive();
        auto second = co_await receiver.receive();
        // The result is the first message's text, followed by " close" when the second message is
        // a Close, so both content and order are checked.
        co_return first.text + (second.kind == resident::OutgoingMessage::Kind::Close ? " close" : "");
    };
    EXPECT_EQ(run_async(test()), R"({"type":"ack"} close)");

    { auto gone = std::move(receiver); }  // the connection ends
    EXPECT_FALSE(resident::queue_on_link(state, "personal", resident::OutgoingMessage::of_text("late")));
}

TEST(Changes, ChangedWakesWaitersAndNoticesCarryEventAndTime) {
    testing_support::TempHome home;
    resident::ResidentState state(nullptr, {});
    // With no subscriber and no armed waiter yet, this change reaches nobody; the receiver
    // subscribed below sees only what comes after it.
    resident::changed(state);  // nobody listens: nothing happens
    auto receiver = state.change_channel.subscribe();
    auto waiter = state.change_notifier.arm();
    resident::changed(state);
    resident::notice(state, Json{{"kind", "wake"}, {"at", 1}, {"what", "x"}});

    auto test = [&]() -> Task<std::vector<std::string>> {
        std::vector<std::string> seen;
        for (int i = 0; i < 2; ++i) {
            auto got = co_await receiver.receive();
            Json event = got.event.value_or(nullptr);
            // The notice carries a time of its own in "at", greater than the 1 passed in. It is
            // replaced with "now" so the comparison does not depend on the clock, and the expected
            // text also shows "event":"notice" added.
            if (event.contains("at") && util::as_i64(util::field(event, "at")) > 1) event["at"] = "now";
            seen.push_back(util::dump(event));
        }
        // The waiter armed before the second changed() call must have been woken, or this wait
        // never ends.
        co_await waiter.wait();
        co_return seen;
    };
    EXPECT_EQ(run_async(test()), (std::vector<std::string>{R"({"event":"changed"})",
                                                           R"({"kind":"wake","at":"now","what":"x","event":"notice"})"}));
}

}  // namespace
