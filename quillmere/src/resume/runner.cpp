#include "resume/runner.h"

#include <sys/wait.h>

#include <algorithm>
#include <future>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "resume/readers.h"
#include "util/text.h"

namespace resume {

namespace {

constexpr std::chrono::milliseconds kPollGap{100};

// A reader body running on a thread of its own.
class Reader {
public:
    // Fails with the system's sentence when no thread can be made; the body
    // (and the pipe it holds) is then dropped.
    static util::Result<Reader> start(std::packaged_task<std::string()> body) {
        Reader reader;
        reader.result_ = body.get_future();
        try {
            reader.thread_ = std::thread(std::move(body));
        } catch (const std::system_error& error) {
            return util::fail(os_failure(error.code().value()));
        }
        return reader;
    }
    Reader(Reader&&) = default;
    Reader& operator=(Reader&&) = default;
    ~Reader() {
        if (thread_.joinable()) thread_.join();
    }

    // What it read; the empty text when its body failed.
    std::string join() {
        thread_.join();
        try {
            return result_.get();
        } catch (...) {
            return {};
        }
    }
    // Lets it end by itself when its pipe closes.
    void detach() { thread_.detach(); }

private:
    Reader() = default;
    std::thread thread_;
    std::future<std::string> result_;
};

template <class Body>
util::Result<Reader> start_reader(util::Descriptor& pipe, Body body) {
    return Reader::start(std::packaged_task<std::string()>(
        [pipe = std::move(pipe), body]() mutable { return body(std::move(pipe)); }));
}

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

    result.stdout = out_reader->join();
    result.stderr = err_reader->join();
    if (child.status && WIFEXITED(*child.status)) result.exit_code = WEXITSTATUS(*child.status);
    return result;
}

}  // namespace

std::string exit_code_text(std::optional<int> exit_code) {
    return exit_code ? fmt::format("Some({})", *exit_code) : std::string("None");
}

std::string first_error_line(std::string_view error_text) {
    const std::string trimmed = util::trim(error_text);
    std::string_view line(trimmed);
    line = line.substr(0, line.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    return std::string(line);
}

util::Result<ChildOutput> run_bounded(const Command& command, std::chrono::milliseconds limit) {
    return run(command, limit, nullptr);
}

util::Result<ChildOutput> run_bounded(const Command& command, std::chrono::milliseconds limit,
                                      const OnRunning& on_running) {
    return run(command, limit, &on_running);
}

}  // namespace resume
