#pragma once
// The command line's dispatcher.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace main {

// Runs the command named by the first argument and gives its exit code.
boost::asio::awaitable<int> run(std::vector<std::string> args);

}  // namespace main
