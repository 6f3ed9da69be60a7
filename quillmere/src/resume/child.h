#pragma once
// A `claude` child as the runner starts it: a process group of its own, the
// given environment as its whole environment, its outputs on pipes of ours;
// and the ending of its group.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/platform.h"
#include "util/result.h"

namespace resume {

// Environment variables in order, as raw bytes: the whole environment of a child.
using EnvList = std::vector<std::pair<std::string, std::string>>;

// A command ready to run.
struct Command {
    std::filesystem::path program;
    std::vector<std::string> args;  // the words after the program
    std::filesystem::path folder;   // its working folder; a missing one fails the start
    EnvList env;
    bool input_pipe = false;  // standard input a pipe of ours, else the null device
};

// A started child. It stays unreaped until reap_child, so that its process
// id (and with it its group id) cannot be given to another process while the
// runner may still signal the group.
struct Child {
    pid_t pid = -1;
    util::Descriptor input;   // our end of its standard input, when piped
    util::Descriptor output;  // its standard output
    util::Descriptor errors;  // its standard error
    util::Descriptor pidfd;   // Linux: readable once the child has ended
    std::optional<int> status;  // the wait status, once reaped
};

// Starts the command: a new process group led by the child, default signal
// handling and no signal blocked, no descriptor of ours beyond its three
// streams. Fails with the system's sentence and " (os error {n})".
util::Result<Child> start_child(const Command& command);

// "{sentence} (os error {n})" for an errno value.
std::string os_failure(int errnum);

// Whether the child has ended, without reaping it; the system's sentence when
// the question fails.
util::Result<bool> has_ended(const Child& child);
// Waits until the child has ended or the time has passed, without reaping it.
void wait_for_end(const Child& child, std::chrono::steady_clock::duration most);
// Waits, blocking, until the child has ended, without reaping it; false when
// the wait fails.
bool wait_until_ended(const Child& child);

// Closes its standard input, waits for it unless it was reaped already
// (retrying while interrupted, giving up on any other error) and closes its
// output pipes.
void reap_child(Child& child);

// What kill_group had to do.
enum class GroupEnd {
    NothingLeft,  // no living process was left in the group
    Terminated,   // SIGTERM ended what was left
    Killed,       // something outlived SIGTERM for 3 s and was sent SIGKILL
};

// Ends the process group `group`: SIGTERM to the group when a living process
// is in it, then up to 30 probes 100 ms apart, then SIGKILL without waiting.
// An exited but unreaped leader does not count as living, so a caller that
// reaps only afterwards never signals a group id that was handed on.
GroupEnd kill_group(pid_t group);

}  // namespace resume
