#pragma once
// The fake `claude`'s reading of its command line, strict the way Claude
// Code's own parser is: an unknown option, a value option without its value
// or a permission mode it does not know refuses the whole command line.

#include <expected>
#include <map>
#include <string>
#include <vector>

namespace fake_claude {

struct CommandLine {
    bool agents = false;  // the "agents" subcommand
    std::map<std::string, std::string> values;  // a value option's long name → its value
    std::vector<std::string> flags;             // long names of the flags given
    std::vector<std::string> words;             // the positional words ("--" ends the options)

    bool has(const std::string& flag) const;
    // The option's value, or the empty text.
    std::string value(const std::string& option) const;
    bool given(const std::string& option) const { return values.contains(option); }
};

// The command line after the program, or the error line Claude Code prints
// (without its line feed).
std::expected<CommandLine, std::string> read_command_line(const std::vector<std::string>& args);

}  // namespace fake_claude
