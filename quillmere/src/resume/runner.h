#pragma once
// The runner of a `claude` child whose output is read after it has ended:
// its own process group, both outputs read by threads of their own, a
// deadline after which the whole group is ended, and a reap.

// <cstdio> first: `stdout` and `stderr` are macros on some platforms, and the
// members below must be spelled the same in every file that uses them.
#include <cstdio>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "resume/child.h"
#include "util/result.h"

namespace resume {

// What a finished child left.
struct ChildOutput {
    std::string stdout;  // everything it wrote, as UTF-8 (see read_all); empty when not valid UTF-8
    std::string stderr;  // the first 262,144 bytes, invalid UTF-8 replaced
    // Never set by the runner: a caller that passes a failed start on as an
    // output puts the failure here.
    std::optional<std::string> error;
    std::optional<int> exit_code;  // none after a signal or without a status
    bool timed_out = false;        // the deadline passed and the group was ended
    // The most the runner had to do to end the child's group.
    GroupEnd group_end = GroupEnd::NothingLeft;
};

// How a child ended as the texts for people say it: "Some(1)" for exit code
// 1, "None" when it did not exit normally.
std::string exit_code_text(std::optional<int> exit_code);

// The first line of standard error once white space around the whole is
// cut, without a carriage return at its end; empty when there is none.
std::string first_error_line(std::string_view error_text);

// Called with the child's process id once it and both readers run.
using OnRunning = std::function<void(pid_t)>;

// Runs the command (its input as the command says, both outputs read to
// their end), waits at most `limit` counted from when the child and its
// readers run, ends its group at the deadline and again after its end, and
// reaps it. Fails with "{sentence} (os error {n})" when the child cannot be
// started or its status cannot be asked. Blocks its thread throughout.
util::Result<ChildOutput> run_bounded(const Command& command, std::chrono::milliseconds limit);
// The same, calling `on_running` with the child's process id before the
// first poll (the resident records it among the sessions in flight); not
// called when the start fails.
util::Result<ChildOutput> run_bounded(const Command& command, std::chrono::milliseconds limit,
                                      const OnRunning& on_running);

}  // namespace resume
