#pragma once
// Threads of the program's own (outside the run time's task threads): a
// failure that escapes one cannot be handed to anybody, so it is written
// where people look and ends the process, rather than leaving the rest to
// run on without the thread.

#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace util {

// Writes "quillmere: the {what} failed: {why}" on standard error and, in
// the resident, to its log; then ends the process with status 1 at once.
[[noreturn]] void end_on_failure(std::string_view what, std::string_view why);

// Sends end_on_failure's line to the log as well (the resident calls it
// once at start).
void log_failures();

// A thread running body; an exception that escapes body ends the process
// through end_on_failure, naming the thread.
std::thread start_thread(std::string name, std::function<void()> body);

// Runs body; an exception that escapes it ends the process as above.
void run_or_end(std::string_view name, const std::function<void()>& body);

}  // namespace util
