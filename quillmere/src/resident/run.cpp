#include "resident/run.h"

namespace resident {

boost::asio::awaitable<int> run(bool) {
    co_return 1;
}

}  // namespace resident
