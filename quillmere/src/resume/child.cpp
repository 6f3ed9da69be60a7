/*
 * Starts a command as the leader of a new process group with its streams on pipes, then watches
 * for its end, reaps it and ends its group. start_child returns a Child whose process stays
 * unreaped. has_ended, wait_for_end and wait_until_ended only observe the end, so the pid, and
 * with it the group id, stays reserved while kill_group probes and signals the group. reap_child
 * comes last, and only after it may the system hand the id to another process. On Linux liveness
 * is read from /proc, on macOS from libproc.
 */
#include "resume/child.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "util/spawn.h"

#ifdef __APPLE__
#include <libproc.h>
#include <sys/proc.h>
#else
#include <sys/syscall.h>
#endif

namespace resume {

namespace {

// kill_group probes 30 times, 100 ms apart, so a group gets about 3 s to end on SIGTERM before
// SIGKILL.
constexpr std::chrono::milliseconds kProbeGap{100};
constexpr int kProbes = 30;

// A pipe for one of the child's streams; the system's sentence on failure.
util::Result<util::Pipe> stream_pipe() {
    auto pipe = util::make_pipe();
    if (!pipe) return util::fail(os_failure(pipe.error()));
    return std::move(*pipe);
}

#ifndef __APPLE__
// A descriptor that becomes readable when the child ends; -1 where the
// kernel has none (the runner then polls).
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    // pidfd_open with flags 0 returns -1 on failure, for example on a kernel without the call, so
    // -1 also covers that case.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// The state letter and process group of /proc/{pid}/stat; false when it
// cannot be read.
bool read_stat(const char* pid, char& state, pid_t& group) {
    // The pid text comes from a /proc directory entry name, so the path stays well inside 64
    // bytes.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
    util::Descriptor fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return false;
    char text[512];
    // One read of at most 511 bytes, leaving room for the terminating NUL; the state and group
    // fields come right after the name, near the start.
    const ssize_t n = ::read(fd.get(), text, sizeof text - 1);
    if (n <= 0) return false;
    text[n] = '\0';
    // "pid (name) state ppid pgrp ...": the name may hold blanks and ")".
    const char* end_of_name = std::strrchr(text, ')');
    if (end_of_name == nullptr) return false;
    int parent = 0, pgrp = 0;
    if (std::sscanf(end_of_name + 1, " %c %d %d", &state, &parent, &pgrp) != 3) return false;
    group = pgrp;
    return true;
}
#endif

// Whether a process of the group is alive: one that has ended and waits to
// be reaped does not count.
bool group_has_living(pid_t group) {
    // ESRCH means no process has the group id, so the answer is false at once; success or EPERM
    // still needs the member-by-member check, because a zombie alone keeps kill from failing.
    if (::kill(-group, 0) != 0 && errno == ESRCH) return false;
#ifdef __APPLE__
    const int bytes = proc_listpids(PROC_PGRP_ONLY, static_cast<uint32_t>(group), nullptr, 0);
    if (bytes <= 0) return false;
    // The 16 extra slots leave room for processes that join the group between the sizing call and
    // the filling call.
    std::vector<pid_t> pids(static_cast<std::size_t>(bytes) / sizeof(pid_t) + 16);
    const int filled = proc_listpids(PROC_PGRP_ONLY, static_cast<uint32_t>(group), pids.data(),
                                     static_cast<int>(pids.size() * sizeof(pid_t)));
    // proc_listpids returns a byte count, so it is divided by the pid size; zero entries are
    // unused slots.
    for (int i = 0; i < filled / static_cast<int>(sizeof(pid_t)); ++i) {
        if (pids[i] == 0) continue;
        struct proc_bsdinfo info {};
        if (proc_pidinfo(pids[i], PROC_PIDTBSDINFO, 0, &info, sizeof info) == sizeof info &&
            info.pbi_status != SZOMB)
            return true;
    }
    return false;
#else
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return true;  // cannot tell: count the group as alive
    bool living = false;
    while (const dirent* entry = ::readdir(proc)) {
        // Only names starting with a digit 1 to 9 are process directories; entries such as "self"
        // or "net" are skipped.
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        char state = 0;
        pid_t member_group = 0;
        // 'Z' (zombie) and 'X' (dead) are ended processes; any other state letter counts as
        // living, and the scan stops at the first such member.
        if (read_stat(entry->d_name, state, member_group) && member_group == group && state != 'Z' &&
            state != 'X') {
            living = true;
            break;
        }
    }
    ::closedir(proc);
    return living;
#endif
}

}  // namespace

std::string os_failure(int errnum) { return fmt::format("{} (os error {})", util::os_error(errnum), errnum); }

// On any failure before the spawn, the pipes already made are dropped with their local objects;
// the Child is built only once the spawn succeeds.
util::Result<Child> start_child(const Command& command) {
    auto output = stream_pipe();
    if (!output) return util::fail(output.error());
    auto errors = stream_pipe();
    if (!errors) return util::fail(errors.error());
    util::Pipe input;
    if (command.input_pipe) {
        auto made = stream_pipe();
        if (!made) return util::fail(made.error());
        input = std::move(*made);
    }

    // A group of its own, led by the child, from its first instruction.
    util::SpawnSetup setup;
    // POSIX_SPAWN_SETPGROUP with group 0 makes the child's group id equal to its own pid, which is
    // why callers pass child.pid to kill_group.
    setup.default_signals(POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&setup.attr, 0);
    // Without an input pipe, descriptor 0 is opened on /dev/null, so a child that reads standard
    // input sees end of file at once.
    if (command.input_pipe) posix_spawn_file_actions_adddup2(&setup.actions, input.read.get(), 0);
    else posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, output->write.get(), 1);
    posix_spawn_file_actions_adddup2(&setup.actions, errors->write.get(), 2);
    // The child changes to the working folder before exec; if that fails, posix_spawn fails, so a
    // missing folder fails the start.
    posix_spawn_file_actions_addchdir_np(&setup.actions, command.folder.c_str());
#ifdef __linux__
    // Closes every descriptor from 3 upward in the child, so none of our other descriptors,
    // including the pipe ends after the dup2s, reach it.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
#endif

    const std::string program = command.program.string();
    std::vector<char*> argv = util::argv_of(program, command.args);
    std::vector<std::string> assignments;
    assignments.reserve(command.env.size());
    // Each pair becomes one "NAME=value" string, and envp points into these strings. The pointers
    // are taken only after the vector is filled, so no reallocation can move them.
    for (const auto& [name, value] : command.env) assignments.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& assignment : assignments) envp.push_back(assignment.data());
    envp.push_back(nullptr);

    Child child;
    // posix_spawn returns the error number itself instead of setting errno, so it goes straight to
    // os_failure.
    const int spawned = posix_spawn(&child.pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    if (spawned != 0) return util::fail(os_failure(spawned));
#ifndef __APPLE__
    // Where pidfd_open fails the Descriptor holds -1, and wait_for_end then falls back to
    // sleeping.
    child.pidfd = util::Descriptor(open_pidfd(child.pid));
#endif
    // Only our ends of the pipes move into the Child; the child's ends stay in the local Pipe
    // objects.
    child.input = std::move(input.write);
    child.output = std::move(output->read);
    child.errors = std::move(errors->read);
    return child;
}

util::Result<bool> has_ended(const Child& child) {
    // Once reaped, the pid may belong to another process, so the recorded status answers and
    // waitid is not called again.
    if (child.status) return true;
    siginfo_t info{};
    // WNOWAIT leaves the child waitable and WNOHANG returns at once. info was zeroed, and si_pid
    // stays 0 when the child has not ended.
    if (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return util::fail(os_failure(errno));
    return info.si_pid != 0;
}

void wait_for_end(const Child& child, std::chrono::steady_clock::duration most) {
    if (most <= std::chrono::steady_clock::duration::zero()) return;
    if (child.pidfd.get() >= 0) {
        // Rounds up, so a wait shorter than 1 ms still polls for 1 ms and does not turn into a
        // non-blocking check.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(most).count();
        pollfd ready{child.pidfd.get(), POLLIN, 0};
        ::poll(&ready, 1, static_cast<int>(ms));
        return;
    }
    // No descriptor that tells: sleep, resuming after a signal for the rest.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(most);
    // For example, 1500 ms becomes {1 s, 500000000 ns}; nanosleep writes the time still left into
    // the same struct, so each retry sleeps only the rest.
    timespec left{static_cast<time_t>(seconds.count()),
                  static_cast<long>(std::chrono::nanoseconds(most - seconds).count())};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

bool wait_until_ended(const Child& child) {
    if (child.status) return true;
    siginfo_t info{};
    // Blocks without WNOHANG; WNOWAIT keeps the child unreaped, and only EINTR leads to another
    // wait.
    while (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT) != 0)
        if (errno != EINTR) return false;
    return true;
}

void reap_child(Child& child) {
    // Standard input is closed first, so a child that still reads it sees end of file and can end
    // before the blocking reap.
    child.input.reset();
    if (!child.status) child.status = util::reap(child.pid);
    // The output pipes are closed only after the reap.
    child.output.reset();
    child.errors.reset();
    child.pidfd.reset();
}

GroupEnd kill_group(pid_t group) {
    // Checking first means a group whose members have all ended is never signalled. Its leader may
    // be an unreaped zombie, but no other process can hold that id.
    if (!group_has_living(group)) return GroupEnd::NothingLeft;
    ::kill(-group, SIGTERM);
    for (int probe = 0; probe < kProbes; ++probe) {
        std::this_thread::sleep_for(kProbeGap);
        if (!group_has_living(group)) return GroupEnd::Terminated;
    }
    ::kill(-group, SIGKILL);
    return GroupEnd::Killed;
}

}  // namespace resume
