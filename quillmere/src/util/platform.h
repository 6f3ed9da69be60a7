#pragma once
// The few operating-system services that differ between macOS and Linux:
// the running program's path, a full file sync, and running a helper program.

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// The process's file mode creation mask, read without changing it (setting
// it to read it would let another thread create a file meanwhile under a
// mask of 0).
mode_t file_creation_mask();

// Marks the descriptor close-on-exec; false when that fails.
bool set_cloexec(int fd);

// A descriptor closed when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor() : fd_(-1) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor now (nothing when there is none).
    void reset() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

private:
    int fd_;
};

struct ChildOutput {
    std::optional<int> exit_code;  // none when the child was ended by a signal
    std::string output;            // everything it wrote to standard output
    std::string errors;            // everything it wrote to standard error
};

// Runs `program` (searched on PATH when it holds no slash) with `args`, its
// standard input from /dev/null and both its outputs collected, and waits for
// it to end. The child starts with default
// signal handling (SIGPIPE included) and no signal blocked. Fails with the
// system's sentence when the program cannot be started.
Result<ChildOutput> run_capture(const std::string& program, const std::vector<std::string>& args);

// How a child that run_feeding started ended: its exit code, none when a
// signal ended it.
struct ChildExit {
    std::optional<int> exit_code;
};

// Runs `program` (not searched on PATH) with `args`: its standard input a
// pipe that gets `input` and is then closed (a failed write is ignored), its
// standard output and error output ours, our environment with `env` set on
// top in its order, default signal handling (SIGPIPE included), no signal
// blocked and no descriptor of ours beyond the three. Waits for it to end.
// Fails with the system's sentence when it cannot be started.
Result<ChildExit> run_feeding(const std::string& program, const std::vector<std::string>& args,
                              const std::vector<std::pair<std::string, std::string>>& env, std::string_view input);

// How spawn_process starts its child.
struct Detached {
    bool own_session = false;  // a session of its own, apart from our terminal
    bool search_path = true;   // `program` looked up on PATH when it holds no slash
    int output = -1;           // our descriptor for its standard output; /dev/null when negative
    int errors = -1;           // likewise for its error output
};

// Starts `program` with `args` as `how` says, its standard input from
// /dev/null, default signal handling (SIGPIPE included), no signal blocked
// and no descriptor of ours beyond the two it is given; it is not waited
// for. Fails with the system's sentence when it cannot be started.
Result<pid_t> spawn_process(const std::string& program, const std::vector<std::string>& args,
                            const Detached& how);

// Waits for the child on a thread of its own so that it leaves no defunct
// process behind; without a thread the child is left to whoever ends us.
void reap_in_background(pid_t pid);

// Starts `program` (searched on PATH when it holds no slash) with `args`,
// its three standard streams on /dev/null, default signal handling and no
// descriptor of ours; it is not waited for, and a thread reaps it when it
// ends. Fails with the system's sentence when it cannot be started.
Result<void> start_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace util
