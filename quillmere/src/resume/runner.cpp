#include "resume/runner.h"

#include <sys/wait.h>

#include <algorithm>

#include <fmt/format.h>

#include "resume/reader_thread.h"
#include "resume/readers.h"
#include "util/text.h"

namespace resume {

namespace {

constexpr std::chrono::milliseconds kPollGap{100};

// A run that cannot go on after the child started: its group is ended and
// it is reaped before the failure is returned.
std::unexpected<std::string> abandon(Child& child, std::string failure) {
    kill_group(child.pid);
    reap_child(child);
    return util::fail(std::move(failure));
}

util::Result<ChildOutput> run(const Command& command, std::chrono::milliseconds limit, const OnRunning* on_running) {
    auto started = start_child(command);
    if (!started) return util::fail(started.error());
    Child child = std::move(*started);

    auto out_reader = start_reader(child.output, read_all);
    if (!out_reader) return abandon(child, out_reader.error());
    auto err_reader = start_reader(child.errors, read_capped);
    if (!err_reader) return abandon(child, err_reader.error());
    if (on_running) (*on_running)(child.pid);

    ChildOutput result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto ended = has_ended(child);
        if (!ended) {
            // The child is left alone, unsignalled; the readers end when
            // its pipes close.
            child.input.reset();
            out_reader->detach();
            err_reader->detach();
            return util::fail(ended.error());
        }
        if (*ended) break;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            result.timed_out = true;
            break;
        }
        wait_for_end(child, std::min<std::chrono::steady_clock::duration>(kPollGap, deadline - now));
    }
    if (result.timed_out) {
        result.group_end = kill_group(child.pid);
        child.input.reset();
        wait_until_ended(child);
    }
    // The child has ended but is not reaped yet, so its id still names our
    // group alone while what it left behind is ended.
    result.group_end = std::max(result.group_end, kill_group(child.pid));
    reap_child(child);

    // Whatever still holds the pipes open has left the group; it gets no
    // more of our time than the grace.
    const auto grace_end = std::chrono::steady_clock::now() + kReaderGrace;
    result.stdout = out_reader->join_by(grace_end);
    result.stderr = err_reader->join_by(grace_end);
    if (child.status && WIFEXITED(*child.status)) result.exit_code = WEXITSTATUS(*child.status);
    return result;
}

}  // namespace

std::string exit_code_text(std::optional<int> exit_code) {
    return exit_code ? fmt::format("Some({})", *exit_code) : std::string("None");
}

std::string first_error_line(std::string_view error_text) {
    return std::string(util::first_line(util::trim(error_text)));
}

util::Result<ChildOutput> run_bounded(const Command& command, std::chrono::milliseconds limit) {
    return run(command, limit, nullptr);
}

util::Result<ChildOutput> run_bounded(const Command& command, std::chrono::milliseconds limit,
                                      const OnRunning& on_running) {
    return run(command, limit, &on_running);
}

}  // namespace resume
