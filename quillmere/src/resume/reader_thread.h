#pragma once
// A body that reads one of a child's pipes, on a thread of its own.

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "resume/child.h"
#include "resume/readers.h"
#include "util/platform.h"
#include "util/result.h"

namespace resume {

// How long the readers may still take once the child's group has ended: a
// process that left the group can hold a pipe open for as long as it likes,
// and the run must not wait for it.
inline constexpr std::chrono::seconds kReaderGrace{2};

// A reader body running on a thread of its own.
class Reader {
public:
    // Fails with the system's sentence when no thread can be made; the body
    // (and the pipe it holds) is then dropped.
    static util::Result<Reader> start(std::packaged_task<std::string()> body, std::shared_ptr<ReadStop> stop) {
        Reader reader;
        reader.stop_ = std::move(stop);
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
    // A reader nobody joined is stopped, so that dropping it never waits.
    ~Reader() {
        if (!thread_.joinable()) return;
        stop_->stop();
        thread_.join();
    }

    // What it read once its input ended, or what it had read by `until` (it
    // is then stopped and its pipe closed); the empty text when its body
    // failed.
    std::string join_by(std::chrono::steady_clock::time_point until) {
        if (result_.wait_until(until) != std::future_status::ready) stop_->stop();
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
    std::shared_ptr<ReadStop> stop_;
    std::thread thread_;
    std::future<std::string> result_;
};

// Starts `body` (read_all, read_capped or a line reader) on the pipe, which
// it takes.
template <class Body>
util::Result<Reader> start_reader(util::Descriptor& pipe, Body body) {
    auto stop = ReadStop::make();
    if (!stop) return util::fail(stop.error());
    auto shared = std::make_shared<ReadStop>(std::move(*stop));
    auto run = [pipe = std::move(pipe), body = std::move(body), shared]() mutable {
        return body(std::move(pipe), shared.get());
    };
    return Reader::start(std::packaged_task<std::string()>(std::move(run)), shared);
}

}  // namespace resume
