#pragma once
// The few operating-system services that differ between macOS and Linux:
// the running program's path, a full file sync, and running a helper program.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace util {

// The operating system's sentence for an errno value ("No such file or directory").
std::string os_error(int errnum);

// The running program's executable path as the platform gives it (not
// resolved further); none when the platform cannot tell.
std::optional<std::filesystem::path> executable_path();

// Puts the file's data on stable storage, the drive's write cache included
// (F_FULLFSYNC on macOS). Interrupted calls are repeated.
Result<void> full_sync(int fd);

// Marks the descriptor close-on-exec; false when that fails.
bool set_cloexec(int fd);

struct ChildOutput {
    std::optional<int> exit_code;  // none when the child was ended by a signal
    std::string output;            // everything it wrote to standard output
};

// Runs `program` (searched on PATH when it holds no slash) with `args`, its
// standard input from /dev/null, its standard output collected and its error
// output discarded, and waits for it to end. The child starts with default
// signal handling (SIGPIPE included) and no signal blocked. Fails with the
// system's sentence when the program cannot be started.
Result<ChildOutput> run_capture(const std::string& program, const std::vector<std::string>& args);

// Starts `program` (searched on PATH when it holds no slash) with `args`,
// its three standard streams on /dev/null, default signal handling and no
// descriptor of ours; it is not waited for, and a thread reaps it when it
// ends. Fails with the system's sentence when it cannot be started.
Result<void> start_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace util
