/*
 * A writer thread started at construction sleeps until a request number passes the last finished
 * one, then snapshots and writes the whole file. Request counters and waiters share one mutex.
 * Each write covers every request counted before its snapshot. After the write it wakes the
 * coroutine waiters it covered and the blocking waiters.
 */
#include "resident/state/save_line.h"

#include <algorithm>

#include <fmt/format.h>

#include "util/files.h"
#include "util/log.h"
#include "util/threads.h"

namespace resident {

struct SaveLine::Waiter {
    std::uint64_t number = 0;
    // Set under the mutex before `done` is notified, so the woken coroutine reads a settled value.
    util::Result<void> outcome;  // set before `done` is notified
    OnePermit done;
};

SaveLine::SaveLine(std::filesystem::path path, Snapshot take)
    : path_(std::move(path)), take_(std::move(take)), writer_(util::start_thread("state writer", [this] { write_loop(); })) {}

SaveLine::~SaveLine() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // The notify comes after the lock is let go; the writer then writes what remains and returns.
    asked_cv_.notify_one();
    writer_.join();
}

SaveTicket SaveLine::ask() {
    std::uint64_t number = 0;
    {
        std::lock_guard lock(mutex_);
        number = ++asked_;
    }
    asked_cv_.notify_one();
    return {number};
}

SaveTicket SaveLine::ask_unless_written() {
    {
        std::lock_guard lock(mutex_);
        // After a good newest write the newest number is enough; it may still be waiting for its
        // write, which the caller then awaits.
        if (!newest_failed_) return {asked_};
    }
    return ask();
}

SaveTicket SaveLine::newest() {
    std::lock_guard lock(mutex_);
    return {asked_};
}

Task<util::Result<void>> SaveLine::written(SaveTicket ticket) {
    auto waiter = std::make_shared<Waiter>();
    {
        std::lock_guard lock(mutex_);
        // A ticket already covered answers at once; 0 always does, because finished_ starts at 0.
        if (finished_ >= ticket.number) co_return outcome_of(ticket.number);
        waiter->number = ticket.number;
        // The check and the push share one lock, so write_once cannot end between them and leave
        // the waiter unwoken.
        waiters_.push_back(waiter);
    }
    co_await waiter->done.wait();
    co_return waiter->outcome;
}

bool SaveLine::wait_written(SaveTicket ticket) {
    std::unique_lock lock(mutex_);
    done_cv_.wait(lock, [&] { return finished_ >= ticket.number; });
    // False when the covering write failed, even though the wait has ended.
    return on_disk_ >= ticket.number;
}

util::Result<void> SaveLine::outcome_of(std::uint64_t number) const {
    // Not on disk: the write that covered the number failed, and so did every
    // write after it, the newest included.
    if (on_disk_ >= number) return {};
    // Example: on_disk_ 4 and ticket 6 gives newest_error_.
    return util::fail(newest_error_);
}

void SaveLine::write_loop() {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            asked_cv_.wait(lock, [&] { return stopping_ || asked_ > finished_; });
            // What was asked for is written before the writer ends.
            if (asked_ == finished_) return;
        }
        write_once();
    }
}

void SaveLine::write_once() {
    // Every request counted here was made after its change: the snapshot
    // taken next holds all of them. Later requests wait for the next write.
    std::uint64_t covered = 0;
    {
        std::lock_guard lock(mutex_);
        // The number is taken before the snapshot, so no request counted here can hold a change
        // the snapshot misses.
        covered = asked_;
    }
    text_.clear();
    take_(text_);
    const util::Result<void> written = util::write_atomic(path_, text_);
    if (!written) util::log_line("", fmt::format("could not save the state: {}", written.error()));

    std::vector<std::shared_ptr<Waiter>> done;
    {
        std::lock_guard lock(mutex_);
        finished_ = covered;
        if (written) on_disk_ = covered;
        newest_failed_ = !written;
        if (!written) newest_error_ = written.error();
        // Example: covered 5 and waiters 3 and 6: 6 stays in the list, 3 is done with
        // outcome_of(3).
        auto still_waiting = std::partition(waiters_.begin(), waiters_.end(),
                                            [&](const auto& waiter) { return waiter->number > covered; });
        done.assign(still_waiting, waiters_.end());
        waiters_.erase(still_waiting, waiters_.end());
        for (auto& waiter : done) waiter->outcome = outcome_of(waiter->number);
    }
    done_cv_.notify_all();
    // Coroutine waiters are woken outside the mutex, so their resumption cannot run while it is
    // held.
    for (auto& waiter : done) waiter->done.notify_one();
}

}  // namespace resident
