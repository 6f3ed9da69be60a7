#include "main/runtime.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "util/print.h"
#include "util/threads.h"

namespace main {

void end_process(int code) {
    std::fflush(nullptr);
    // _exit: running exit handlers would destroy objects that other threads
    // may still use, and would join pools that may be blocked.
    ::_exit(code);
}

unsigned pool_threads() {
    return std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
}

void run_to_exit(std::function<boost::asio::awaitable<int>()> task, unsigned threads) {
    // Never destroyed: the process ends while its threads still run.
    boost::asio::io_context* io = nullptr;
    try {
        io = new boost::asio::io_context(static_cast<int>(threads));
    } catch (const std::exception&) {
        std::fputs("Failed building the Runtime\n", stderr);
        end_process(1);
    }
    // On a strand of its own, so that the task may race waits with `||`.
    boost::asio::co_spawn(boost::asio::make_strand(*io), task(), [](std::exception_ptr error, int code) {
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                util::print_err(fmt::format("quillmere: {}\n", e.what()));
            } catch (...) {
                std::fprintf(stderr, "quillmere: the program failed\n");
            }
            code = 1;
        }
        end_process(code);
    });
    // A failure that escapes a handler is logged and ends the process, rather
    // than leaving the others to run on with a thread fewer.
    const auto serve = [io] { util::run_or_end("task thread", [io] { io->run(); }); };
    for (unsigned i = 1; i < threads; ++i) std::thread(serve).detach();
    serve();
    end_process(0);
}

}  // namespace main
