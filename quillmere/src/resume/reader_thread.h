#pragma once
// A body that reads one of a child's pipes, on a thread of its own.

#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "resume/child.h"
#include "util/platform.h"
#include "util/result.h"

namespace resume {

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

}  // namespace resume
