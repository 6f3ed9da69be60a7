#pragma once
// Tools of the update tests: a sink that also records the tray's update
// line at each redraw, a clock whose time moves only when the loop sleeps,
// and a host for the updater against a loopback manifest address.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <mutex>
#include <string>
#include <vector>

#include "support/recording_sink.h"
#include "update/host.h"

namespace quillmere_app {
// How a test failure shows a notification.
void PrintTo(const AppNotification& notification, std::ostream* out);
}  // namespace quillmere_app

namespace app_testing {

// An executable path inside an installed bundle: the menu offers installs.
inline constexpr const char* installed_app = "/Applications/Quillmere.app/Contents/MacOS/quillmere-app";

class UpdateSink : public RecordingSink {
public:
    explicit UpdateSink(const quillmere_app::update::Updates& updates) : updates_(updates) {}
    void redraw_tray(std::optional<Json> status) override;
    // The update line's text at each redraw, in order.
    std::vector<std::string> menu_lines() const;
    std::vector<AppNotification> notifications() const;

private:
    const quillmere_app::update::Updates& updates_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Fake time: each sleep moves it on by the pause, plus any jump the test
// scripted for that sleep; after `sleeps` sleeps the loop is told to end.
class FakeClock {
public:
    explicit FakeClock(std::uint64_t start_ms, std::size_t sleeps) : now_(start_ms), sleeps_left_(sleeps) {}
    // Adds `extra` ms to the pause of the sleep numbered `index` (from 0).
    void jump_at(std::size_t index, std::uint64_t extra);
    quillmere_app::update::Clock clock();
    std::uint64_t now() const { return now_; }
    // The length of each pause asked for, in order.
    std::vector<std::chrono::milliseconds> pauses() const;

private:
    std::atomic<std::uint64_t> now_;
    std::size_t sleeps_left_;
    std::vector<std::pair<std::size_t, std::uint64_t>> jumps_;
    mutable std::mutex mutex_;
    std::vector<std::chrono::milliseconds> pauses_;
};

// Every file, folder and link below the folder, by its relative path, with
// its mode and its content or target.
std::map<std::string, std::string> snapshot(const std::filesystem::path& folder);

// A host whose manifest is `manifest_url`, with short limits.
quillmere_app::update::Host update_host(quillmere_app::App app, quillmere_app::update::Updates& updates,
                                        std::string manifest_url);

}  // namespace app_testing
