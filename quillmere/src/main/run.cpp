#include "main/run.h"

#include <cstdio>
#include <span>

#include "main/args.h"
#include "resident/run.h"

namespace main {

// The minimal dispatcher: the resident only, until the full command line comes.
boost::asio::awaitable<int> run(std::vector<std::string> args) {
    if (!args.empty() && args[0] == "resident") {
        const ParsedArgs parsed = parse_args(std::span<const std::string>(args).subspan(1));
        const bool stay = flag(parsed.options, "--stay");
        co_return co_await resident::run(stay);
    }
    std::fprintf(stderr, "quillmere: this command is not available yet\n");
    co_return 2;
}

}  // namespace main
