/*
 * Supports the update tests. UpdateSink samples the updater's menu line at each redraw.
 * FakeClock's sleeps advance time and can stop the loop. snapshot records a folder for comparing
 * installs, and update_host presets a host with a single manifest endpoint.
 */
#include "support/update_support.h"

#include <sys/stat.h>

#include "support/temp_home.h"

namespace quillmere_app {
// gtest calls this to print a notification when an expectation fails.
void PrintTo(const AppNotification& notification, std::ostream* out) {
    *out << "{\"" << notification.title << "\", \"" << notification.body << "\", \"" << notification.route << "\"}";
}
}  // namespace quillmere_app

namespace app_testing {

namespace update = quillmere_app::update;

void UpdateSink::redraw_tray(std::optional<Json> status) {
    {
        std::lock_guard guard(mutex_);
        // The line is read from the shared update state at the moment of the redraw, with the
        // installed bundle path. It is guarded by this class's own mutex, not the base's, before
        // the base records the redraw.
        lines_.push_back(update::menu_line(updates_, installed_app).text);
    }
    RecordingSink::redraw_tray(std::move(status));
}

std::vector<std::string> UpdateSink::menu_lines() const {
    std::lock_guard guard(mutex_);
    return lines_;
}

std::vector<AppNotification> UpdateSink::notifications() const {
    std::vector<AppNotification> shown;
    for (const auto& handed : handed()) {
        if (handed.notification) shown.push_back(*handed.notification);
    }
    return shown;
}

void FakeClock::jump_at(std::size_t index, std::uint64_t extra) {
    std::lock_guard guard(mutex_);
    jumps_.emplace_back(index, extra);
}

update::Clock FakeClock::clock() {
    return {[this] { return now_.load(); },
            [this](std::chrono::milliseconds pause) {
                std::lock_guard guard(mutex_);
                std::uint64_t moved = static_cast<std::uint64_t>(pause.count());
                for (const auto& [index, extra] : jumps_) {
                    // Index i matches the i-th sleep because pauses_ still holds only the earlier
                    // pauses. For example, jump_at(3, 600000) turns a 60 s fourth pause into 660
                    // s.
                    if (index == pauses_.size()) moved += extra;
                }
                pauses_.push_back(pause);
                now_ += moved;
                // Time moves and the pause is recorded even on the final call. With sleeps = 1,
                // the first sleep returns true and the second returns false.
                if (sleeps_left_ == 0) return false;
                --sleeps_left_;
                return true;
            }};
}

std::vector<std::chrono::milliseconds> FakeClock::pauses() const {
    std::lock_guard guard(mutex_);
    return pauses_;
}

std::map<std::string, std::string> snapshot(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> seen;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        struct stat info {};
        ::lstat(item.path().c_str(), &info);
        std::string what = std::to_string(info.st_mode);
        // Appended piece by piece: g++ 12 warns wrongly about `" -> " + text`.
        if (S_ISLNK(info.st_mode)) what.append(" -> ").append(fs::read_symlink(item.path()).native());
        if (S_ISREG(info.st_mode)) what.append(" ").append(testing_support::read_file(item.path()));
        seen[fs::relative(item.path(), folder).native()] = what;
    }
    return seen;
}

update::Host update_host(quillmere_app::App app, update::Updates& updates, std::string manifest_url) {
    update::Host host{app, updates};
    host.settings.endpoints = {std::move(manifest_url)};
    host.settings.request_limit = std::chrono::seconds(30);
    host.settings.read_limit = std::chrono::seconds(30);
    host.executable = installed_app;
    return host;
}

}  // namespace app_testing
