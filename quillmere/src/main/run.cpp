#include "main/run.h"

#include <unistd.h>

#include <cstdio>
#include <span>
#include <string_view>

#include "main/args.h"
#include "main/command_table.h"
#include "main/commands.h"
#include "util/text.h"

namespace main {

namespace {

void write_shown(std::FILE* stream, bool terminal, std::string_view text) {
    if (!terminal) {
        std::fwrite(text.data(), 1, text.size(), stream);
        return;
    }
    const std::string shown = util::shown_controls(text);
    std::fwrite(shown.data(), 1, shown.size(), stream);
}

}  // namespace

void print_out(std::string_view text) {
    static const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    write_shown(stdout, terminal, text);
}

void print_err(std::string_view text) {
    static const bool terminal = ::isatty(STDERR_FILENO) == 1;
    write_shown(stderr, terminal, text);
}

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
