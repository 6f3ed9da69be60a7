#pragma once
// The command line's dispatcher.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace main {

// Runs the command named by the first word and gives its exit code: help and
// the version here, every other command in its own function (commands.h); an
// unknown word prints the usage text on standard error and gives 2.
boost::asio::awaitable<int> run(std::vector<std::string> args);

}  // namespace main
