#pragma once
// The command table: each command's word, the function that runs it and its
// lines in the usage text, kept together; the usage text is made from it.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "main/args.h"

namespace main {

using Command = boost::asio::awaitable<int>;

struct CommandEntry {
    std::string_view word;  // compared exactly, case included
    Command (*run)(const ParsedArgs& args);
    // The command's lines in the usage text, each ending with a line feed;
    // empty for a word that has none of its own (an alias, help, version).
    std::string_view usage;
    // Whether a few task threads serve it (the resident and the MCP server,
    // which serve several clients at once); every other command is served by
    // the one thread that starts it.
    bool task_pool = false;
    // Runs the command before any thread or event loop exists when it can
    // (a short exchange with a running resident of this version); none when
    // `run` must do it.
    std::optional<int> (*quick)(const ParsedArgs& args) = nullptr;
};

// Every command word, each once, in the order of the usage text.
std::span<const CommandEntry> command_table();
// The command of exactly that word; null when there is none.
const CommandEntry* find_command(std::string_view word);

// The 48 lines of the usage text, each ending with a line feed.
std::string usage_text();
// The command's usage without its leading blanks: what a usage error prints.
std::string usage_line(std::string_view word);

}  // namespace main
