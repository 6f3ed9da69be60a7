#include "util/blocking.h"

#include <boost/asio/thread_pool.hpp>

namespace util {

boost::asio::any_io_executor blocking_executor() {
    // Deliberately leaked: destroying the pool would join threads that may be
    // blocked in a lock or a child process when the program ends.
    static auto* pool = new boost::asio::thread_pool(16);
    return pool->get_executor();
}

}  // namespace util
