#include "main/run.h"

#include <algorithm>
#include <cstdio>

#include "resident/run.h"

namespace main {

bool flag(const std::vector<std::string>& args, const std::string& option) {
    return std::find(args.begin(), args.end(), option) != args.end();
}

// The minimal dispatcher: the resident only, until the full command line comes.
boost::asio::awaitable<int> run(std::vector<std::string> args) {
    if (!args.empty() && args[0] == "resident") {
        const bool stay = flag(args, "--stay");
        co_return co_await resident::run(stay);
    }
    std::fprintf(stderr, "quillmere: this command is not available yet\n");
    co_return 2;
}

}  // namespace main
