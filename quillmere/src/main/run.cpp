/*
 * Dispatches the command line. No words, or a help request, print the usage text and give 0.
 * Otherwise the first word picks a table command, which gets the remaining words parsed. An
 * unknown word gives 2.
 */
#include "main/run.h"

#include <span>
#include <string_view>

#include "main/args.h"
#include "main/command_table.h"
#include "main/commands.h"

namespace main {

boost::asio::awaitable<int> run(std::vector<std::string> args) {
    if (args.empty() || wants_help(args)) {
        print_out(usage_text());
        co_return 0;
    }
    const std::string& word = args.front();
    const ParsedArgs parsed = parse_args(std::span<const std::string>(args).subspan(1));
    if (const CommandEntry* command = find_command(word)) co_return co_await command->run(parsed);

    print_err("Unknown command `" + word + "`.\n\n" + usage_text() + "\n");
    co_return 2;
}

}  // namespace main
