/*
 * Runs work so that an exception escaping it ends the process instead of vanishing. start_thread
 * wraps each body in run_or_end, which passes any exception's text to end_on_failure. The atomic
 * to_log flag, set by log_failures, decides whether that line also reaches the log.
 */
#include "util/threads.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "util/log.h"
#include "util/print.h"

namespace util {

namespace {
std::atomic<bool> to_log{false};
}  // namespace

void log_failures() { to_log.store(true); }

void end_on_failure(std::string_view what, std::string_view why) {
    const std::string line = fmt::format("the {} failed: {}; the process ends", what, why);
    print_err(fmt::format("quillmere: {}\n", line));
    if (to_log.load()) log_line("", line);
    // Flushes every open C output stream, because _exit skips the flushing that exit would do and
    // buffered output would be lost.
    std::fflush(nullptr);
    ::_exit(1);
}

void run_or_end(std::string_view name, const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& e) {
        end_on_failure(name, e.what());
    } catch (...) {
        end_on_failure(name, "an unknown failure");
    }
}

std::thread start_thread(std::string name, std::function<void()> body) {
    return std::thread([name = std::move(name), body = std::move(body)] { run_or_end(name, body); });
}

}  // namespace util
