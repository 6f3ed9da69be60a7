#pragma once
// The command line after the command word, parsed once, and the small readers
// every command uses on it: options, flags, the space a command works in,
// wait ids, numbers, and the exit code of a failure.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/print.h"
#include "util/text.h"

namespace main {

// One option as written: its name with the leading dashes ("--team", "-n")
// and its value, if it got one. An entry without a value is a flag.
struct OptionEntry {
    std::string name;
    std::optional<std::string> value;
};

using Options = std::vector<OptionEntry>;

struct ParsedArgs {
    std::vector<std::string> positional;  // conditions, sub-words, ids: every word that is no option
    Options options;                      // in the order of the command line
};

// Splits the words after the command word. Never fails: a value-taking option
// at the end of the line simply has no value.
ParsedArgs parse_args(std::span<const std::string> words);

// True for the 23 option names that take the next word as their value.
bool takes_value(std::string_view name);

// The value of the last entry with that name; none when there is no such
// entry or the last one has no value (an earlier value is not used then).
std::optional<std::string> opt(const Options& options, std::string_view name);
// True when any entry has the name, with or without a value.
bool flag(const Options& options, std::string_view name);

// True when a word after the command word is "-h" or "--help"; the word right
// after "--why", "--note", "--name" or "--prompt" is that option's text and
// does not count.
bool wants_help(std::span<const std::string> words);

// The space a command works in: the last "--team" value (blank means
// "personal"), else QUILLMERE_TEAM, else "personal".
std::string team(const Options& options);
// The space for a command that must be told one; prints why and gives exit
// code 2 when there is none.
std::expected<std::string, int> team_required(const Options& options);
using util::team_suffix;
// "your Personal space" or "team <space>".
std::string space_label(std::string_view space);

// True when the program runs inside a Claude Code session.
bool in_agent_session();

// The caller's own Claude Code session block, sent as "local" with wait and
// subscription requests: null outside a session, and null when "--session"
// names another session than the one the program runs in.
util::Json local_delivery(const Options& options);

// True for a word shaped like a wait or subscription id: 7 to 41 bytes, a
// lower-case "w" first, then only ASCII letters, digits, "-" and "_".
bool is_wait_id(std::string_view word);

// Standard output and error for people (util/print.h).
using util::print_out;
using util::print_err;

// Prints the failure text and a line feed on standard error; gives 13 when
// the text says nobody is signed in, else 1.
int fail(std::string_view text);

// An optional "+" and decimal digits that fit 64 bits; none otherwise.
std::optional<std::uint64_t> option_as_u64(const std::optional<std::string>& text);
// A decimal floating-point number (or inf, infinity, nan), nothing around it.
std::optional<double> option_as_f64(const std::optional<std::string>& text);

// The path as text, invalid UTF-8 replaced by U+FFFD.
std::optional<std::string> lossy_string(const std::optional<std::filesystem::path>& path);

}  // namespace main
