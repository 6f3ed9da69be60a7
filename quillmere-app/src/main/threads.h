#pragma once
// The application's own threads: diagnostics, pauses that a stop request
// cuts short, and the catch at the top of every thread.

#include <chrono>
#include <exception>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace quillmere_app {

// Writes "quillmere-app: {message}" and a line feed to standard error in one write.
void diagnose(std::string_view message);

// Sleeps for the duration; false when a stop was requested before or meanwhile.
bool pause_for(std::chrono::milliseconds duration, std::stop_token stop);

// Runs the body and keeps whatever it throws from ending the process.
template <class Body>
void guarded(Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
    } catch (const std::exception& error) {
        diagnose(std::string("a thread stopped: ") + error.what());
    } catch (...) {
        diagnose("a thread stopped");
    }
}

}  // namespace quillmere_app
