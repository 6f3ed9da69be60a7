#pragma once
// One request of the resident on a connection of its own: the way most
// commands reach it.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "util/json.h"
#include "util/result.h"

namespace local {

// Connects (starting the resident when none answers), sends the op and
// closes the connection. The reply when its "ok" is true; else its
// "message", or the text of a failure to connect, send or read.
boost::asio::awaitable<util::Result<util::Json>> request(std::string_view op, util::Json args);

}  // namespace local
