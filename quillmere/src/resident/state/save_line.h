#pragma once
// Group commit of one file: callers ask for a save and may await it; one
// writer thread, never an I/O thread, writes the newest snapshot, and every
// request made before that snapshot was taken completes with that one write.
// Requests that arrive while a write runs are covered by the next one. The
// file only moves forward: snapshots are written one at a time, in the order
// they were taken.
//
// How a caller waits for "saved":
//
//     change the state under its mutex, let the mutex go, then
//     SaveTicket ticket = save_state(state);          // marks it to be saved
//     const util::Result<void> on_disk = co_await saved(state, ticket);
//
// `saved` completes once the write that covers the ticket has ended: success
// when the state as of the caller's change is on disk, the system's reason
// when that write failed. A caller that needs only "saved eventually" drops
// the ticket.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <string>

#include "resident/state/signals.h"
#include "util/result.h"

namespace resident {

// A request's place in line: requests are numbered from 1; 0 is covered by
// no write at all (and counts as on disk).
struct SaveTicket {
    std::uint64_t number = 0;
};

class SaveLine {
public:
    // Called on the writer thread: puts the file's text as of now in `text`,
    // which comes empty but keeps the room of the last write (a new buffer
    // for each write of a large file costs a page fault per page).
    using Snapshot = std::function<void(std::string& text)>;

    SaveLine(std::filesystem::path path, Snapshot take);
    // Writes what was asked for and not yet written, then ends the writer.
    ~SaveLine();
    SaveLine(const SaveLine&) = delete;
    SaveLine& operator=(const SaveLine&) = delete;

    // Marks the file to be written with what the state holds now. Never blocks
    // on the disk.
    SaveTicket ask();
    // The ticket for a caller that changed nothing but needs what is already
    // asked for on disk: the newest request, or a new one when the newest
    // write failed (so the caller learns whether the disk is back).
    SaveTicket ask_unless_written();
    // The newest request made so far.
    SaveTicket newest();

    // Completes when a write covering the ticket has ended: success when the
    // ticket's state is on disk, else why the write failed.
    Task<util::Result<void>> written(SaveTicket ticket);
    // The same, blocking the calling thread: never on an I/O thread.
    bool wait_written(SaveTicket ticket);

private:
    struct Waiter;
    void write_loop();
    void write_once();
    // Under the mutex, once a write covering the number has ended.
    util::Result<void> outcome_of(std::uint64_t number) const;

    const std::filesystem::path path_;
    const Snapshot take_;

    std::mutex mutex_;
    std::condition_variable asked_cv_;  // the writer waits for work
    std::condition_variable done_cv_;   // blocking waiters wait for a write
    std::uint64_t asked_ = 0;           // newest request
    std::uint64_t finished_ = 0;        // newest request covered by a write that ended
    std::uint64_t on_disk_ = 0;         // newest request covered by a write that worked
    bool newest_failed_ = false;
    std::string newest_error_;          // why the newest write failed
    bool stopping_ = false;
    std::vector<std::shared_ptr<Waiter>> waiters_;
    std::string text_;  // the writer's alone
    std::thread writer_;  // last: started once everything above is ready
};

}  // namespace resident
