#pragma once
// A sink that records what the application's threads hand to the desktop,
// in order, and lets a test wait for it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "link/json.h"
#include "main/sink.h"

namespace app_testing {

using quillmere_app::AppNotification;
using quillmere_app::Json;

// One thing handed to the sink.
struct Handed {
    enum class Kind { event, tray, notification } kind;
    std::optional<Json> json;  // the event, or the tray's status (none: not running)
    std::optional<AppNotification> notification;
};

class RecordingSink : public quillmere_app::Sink {
public:
    void emit_event(const Json& event) override;
    void redraw_tray(std::optional<Json> status) override;
    void notify(const AppNotification& notification) override;
    // Runs the task at once, on the calling thread.
    void run_on_main(std::function<void()> task) override;

    std::vector<Handed> handed() const;
    // Waits until at least `count` things were handed; false when the time ran out.
    bool wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    void add(Handed handed);
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Handed> handed_;
};

}  // namespace app_testing
