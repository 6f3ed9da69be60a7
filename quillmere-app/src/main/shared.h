#pragma once
// The state the application's threads share: the last status event of the
// resident's stream.

#include <mutex>
#include <optional>
#include <utility>

#include "link/json.h"

namespace quillmere_app {

// Locks the mutex for the life of the guard. A C++ mutex is never poisoned:
// every thread the application starts catches what it throws at its top, and
// guards release their lock while the exception unwinds.
template <class Mutex>
[[nodiscard]] std::unique_lock<Mutex> lock(Mutex& mutex) {
    return std::unique_lock<Mutex>(mutex);
}

class Shared {
public:
    // What `reader` takes from the stored status, under the lock: for copying
    // out only the part a caller needs.
    template <class Reader>
    auto read(Reader&& reader) const {
        auto guard = lock(mutex_);
        return std::forward<Reader>(reader)(std::as_const(last_status_));
    }
    // A copy of the last "status" event line, or none.
    std::optional<Json> last_status() const {
        return read([](const std::optional<Json>& status) { return status; });
    }
    void set_last_status(std::optional<Json> status) {
        auto guard = lock(mutex_);
        last_status_.swap(status);
        // The old value is freed after the lock is released.
        guard.unlock();
    }

private:
    mutable std::mutex mutex_;
    std::optional<Json> last_status_;
};

}  // namespace quillmere_app
