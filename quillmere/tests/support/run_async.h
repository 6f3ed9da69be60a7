#pragma once
// Runs one coroutine to its end on a fresh io_context served by a few threads,
// for tests of asynchronous code. Like every task of the resident, it runs on
// a strand: what it starts on its own executor (the branches of `||` and `&&`
// among them) takes turns with it, while what it starts on other strands runs
// on the other threads.

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

namespace testing_support {

template <class T>
T run_async(boost::asio::awaitable<T> task, int threads = 2) {
    boost::asio::io_context io;
    auto result = boost::asio::co_spawn(boost::asio::make_strand(io), std::move(task), boost::asio::use_future);
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& t : pool) t.join();
    return result.get();
}

}  // namespace testing_support
