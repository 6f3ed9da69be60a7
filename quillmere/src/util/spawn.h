#pragma once
// The pieces every start of a child process shares: posix_spawn's setup,
// close-on-exec pipes, the argument vector, and the wait that reaps it.

#include <spawn.h>
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "util/platform.h"

namespace util {

// posix_spawn's attributes and file actions, released on every path out.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnSetup();
    ~SpawnSetup();
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // The child starts with default signal handling (SIGPIPE included) and
    // no signal blocked; `extra` adds further POSIX_SPAWN_* flags.
    void default_signals(short extra = 0);
};

struct Pipe {
    Descriptor read;
    Descriptor write;
};
// A pipe whose two ends are close-on-exec from the start, or the errno value.
std::expected<Pipe, int> make_pipe();

// The argument vector posix_spawn takes: the program, then its arguments
// (pointing into them, so they must outlive it).
std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& args);

// Waits for the child to end and reaps it, retrying while interrupted: its
// wait status, or none (errno set) when the wait fails.
std::optional<int> reap(pid_t pid);

}  // namespace util
