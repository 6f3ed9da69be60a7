/*
 * Writes diagnostics to standard error and sleeps in a way that a stop request can cut short.
 */
#include "main/threads.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>

namespace quillmere_app {

void diagnose(std::string_view message) {
    std::string line = "quillmere-app: ";
    line += message;
    line += '\n';
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool pause_for(std::chrono::milliseconds duration, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock guard(mutex);
    // The predicate is never true, so the wait ends only by timeout or by a stop. The stop check
    // afterwards tells those two apart.
    return !woken.wait_for(guard, stop, duration, [] { return false; }) && !stop.stop_requested();
}

}  // namespace quillmere_app
