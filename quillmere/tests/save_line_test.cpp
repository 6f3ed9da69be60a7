// Group commit of state.json: one writer, requests grouped, awaited "saved".

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "resident/state/save_line.h"
#include "util/json.h"
#include "support/json_text.h"
#include "support/run_async.h"
#include "support/temp_home.h"

using namespace testing_support;
using resident::SaveLine;
using resident::SaveTicket;
using util::Json;

namespace {

// A snapshot that the test can hold up: the writer waits in it while the
// test lets requests pile up behind the running write.
class HeldSnapshots {
public:
    SaveLine::Snapshot snapshot() {
        return [this](std::string& text) {
            std::unique_lock lock(mutex_);
            ++taken_;
            taken_cv_.notify_all();
            cv_.wait(lock, [&] { return !held_; });
            text = util::dump(Json{{"version", value_.load()}});
        };
    }
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        cv_.notify_all();
    }
    void wait_taken(int n) {
        std::unique_lock lock(mutex_);
        taken_cv_.wait(lock, [&] { return taken_ >= n; });
    }
    int taken() {
        std::lock_guard lock(mutex_);
        return taken_;
    }
    std::atomic<int> value_{0};

private:
    std::mutex mutex_;
    std::condition_variable cv_, taken_cv_;
    bool held_ = false;
    int taken_ = 0;
};

}  // namespace

TEST(SaveLine, RequestsMadeDuringAWriteShareTheNextOne) {
    TempHome home;
    HeldSnapshots snapshots;
    SaveLine line(home.file("state.json"), snapshots.snapshot());

    snapshots.hold();
    snapshots.value_ = 1;
    const SaveTicket first = line.ask();
    snapshots.wait_taken(1);
    // While the first write is held up, ten more changes ask for a save.
    std::vector<SaveTicket> later;
    for (int i = 0; i < 10; ++i) {
        snapshots.value_ = 2 + i;
        later.push_back(line.ask());
    }
    snapshots.release();

    EXPECT_TRUE(line.wait_written(first));
    for (const auto& ticket : later) EXPECT_TRUE(line.wait_written(ticket));
    EXPECT_EQ(snapshots.taken(), 2);  // one write for the first, one for all ten
    EXPECT_EQ(parse(read_file(home.file("state.json")))["version"], 11);
}

TEST(SaveLine, AwaitingSavedCompletesOnceWrittenAndReportsAFailure) {
    TempHome home;
    HeldSnapshots snapshots;
    auto line = std::make_unique<SaveLine>(home.file("state.json"), snapshots.snapshot());

    snapshots.hold();
    const SaveTicket ticket = line->ask();
    std::atomic<bool> done{false};
    auto waited = std::async(std::launch::async, [&] {
        const bool on_disk = run_async(line->written(ticket)).has_value();
        done = true;
        return on_disk;
    });
    snapshots.wait_taken(1);
    EXPECT_FALSE(done.load());  // the write has not ended
    snapshots.release();
    EXPECT_TRUE(waited.get());
    // A ticket whose write ended long ago answers at once.
    EXPECT_TRUE(run_async(line->written(ticket)));

    // The folder of the file becomes a regular file: writes fail, and so do
    // the tickets they cover, with the reason, also when asked again after
    // the write ended; a repeat then asks for a new write.
    std::filesystem::remove_all(home.path());
    write_file(home.path(), "not a folder");
    const SaveTicket failing = line->ask();
    for (int asked = 0; asked < 2; ++asked) {
        const auto failed = run_async(line->written(failing));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), "Not a directory");
    }
    snapshots.hold();
    const SaveTicket repeat = line->ask_unless_written();
    EXPECT_GT(repeat.number, failing.number);
    snapshots.wait_taken(3);
    std::filesystem::remove(home.path());
    std::filesystem::create_directories(home.path());
    snapshots.release();
    EXPECT_TRUE(run_async(line->written(repeat)));
    // With the newest write good, a repeat waits for nothing new.
    EXPECT_EQ(line->ask_unless_written().number, repeat.number);
}

TEST(SaveLine, WhatWasAskedIsWrittenBeforeTheLineEnds) {
    TempHome home;
    HeldSnapshots snapshots;
    {
        SaveLine line(home.file("state.json"), snapshots.snapshot());
        snapshots.value_ = 7;
        line.ask();
    }
    EXPECT_EQ(parse(read_file(home.file("state.json")))["version"], 7);
}
