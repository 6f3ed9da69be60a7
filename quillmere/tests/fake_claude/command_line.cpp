/*
 * Parses the fake command's argument list against fixed option tables. The parse is strict: an
 * unknown option, a missing value or a value outside a fixed choice list fails the whole parse
 * with the error text. read_command_line walks the words once and switches from kMainOptions to
 * kAgentsOptions after a first positional "agents". It looks each option up by long or short name
 * and takes a value either after "=" or from the next word. Values pass through check_choice, and
 * flags and values are stored under their long names, so "-p" and "--print" give the same
 * CommandLine.
 */
#include "command_line.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

namespace fake_claude {

namespace {

struct Option {
    std::string_view name;   // the long name
    std::string_view brief;  // the short name, or empty
    std::string_view flags;  // as the CLI names it in errors
    bool takes_value;
};

constexpr std::array<Option, 16> kMainOptions{{
    {"--print", "-p", "-p, --print", false},
    {"--verbose", "", "--verbose", false},
    {"--version", "-v", "-v, --version", false},
    {"--no-session-persistence", "", "--no-session-persistence", false},
    {"--safe-mode", "", "--safe-mode", false},
    {"--resume", "-r", "-r, --resume <sessionId>", true},
    {"--session-id", "", "--session-id <uuid>", true},
    {"--permission-mode", "", "--permission-mode <mode>", true},
    {"--permission-prompts", "", "--permission-prompts <mode>", true},
    {"--output-format", "", "--output-format <format>", true},
    {"--input-format", "", "--input-format <format>", true},
    {"--model", "", "--model <model>", true},
    {"--name", "", "--name <name>", true},
    {"--max-turns", "", "--max-turns <turns>", true},
    {"--tools", "", "--tools <tools...>", true},
    {"--allowedTools", "", "--allowedTools <tools...>", true},
}};

// After "agents" only this table is searched, so a main option such as --print given there is
// unknown.
constexpr std::array<Option, 1> kAgentsOptions{{{"--json", "", "--json", false}}};

// Accepted values; the first list is what the error message names.
struct Choices {
    std::string_view option;
    std::vector<std::string_view> named;
    std::vector<std::string_view> also;
};

// Options absent from this list accept any value; "default" is accepted for --permission-mode but
// left out of its error message.
const std::vector<Choices>& choices() {
    static const std::vector<Choices> all{
        {"--permission-mode", {"acceptEdits", "auto", "bypassPermissions", "manual", "dontAsk", "plan"}, {"default"}},
        {"--output-format", {"text", "json", "stream-json"}, {}},
        {"--input-format", {"text", "stream-json"}, {}},
    };
    return all;
}

template <std::size_t N>
const Option* find_option(const std::array<Option, N>& table, std::string_view word) {
    for (const auto& option : table)
        if (option.name == word || (!option.brief.empty() && option.brief == word)) return &option;
    return nullptr;
}

std::expected<void, std::string> check_choice(const Option& option, const std::string& value) {
    for (const auto& list : choices()) {
        if (list.option != option.name) continue;
        if (std::ranges::find(list.named, value) != list.named.end() ||
            std::ranges::find(list.also, value) != list.also.end())
            return {};
        return std::unexpected(fmt::format("error: option '{}' argument '{}' is invalid. Allowed choices are {}.",
                                           option.flags, value, fmt::join(list.named, ", ")));
    }
    // No choice list exists for this option, so any value passes.
    return {};
}

}  // namespace

bool CommandLine::has(const std::string& flag) const { return std::ranges::find(flags, flag) != flags.end(); }

std::string CommandLine::value(const std::string& option) const {
    const auto found = values.find(option);
    return found == values.end() ? std::string() : found->second;
}

std::expected<CommandLine, std::string> read_command_line(const std::vector<std::string>& args) {
    CommandLine line;
    bool options_ended = false;
    for (std::size_t at = 0; at < args.size(); ++at) {
        const std::string& word = args[at];
        // "-" alone and any word not starting with '-' are positional, and after "--" every word
        // is. Only the first positional word before "--" can turn on the agents subcommand; for
        // example, "agents agents" sets agents and keeps one word, "agents".
        if (options_ended || word == "-" || !word.starts_with("-")) {
            if (!options_ended && !line.agents && line.words.empty() && word == "agents") line.agents = true;
            else line.words.push_back(word);
            continue;
        }
        if (word == "--") {
            options_ended = true;
            continue;
        }
        // Only long options split at '='; a short option written as "-r=x" is looked up whole and
        // comes out unknown.
        const auto equals = word.starts_with("--") ? word.find('=') : std::string::npos;
        const std::string name = word.substr(0, equals);
        const Option* option = line.agents ? find_option(kAgentsOptions, name) : find_option(kMainOptions, name);
        if (option == nullptr) return std::unexpected(fmt::format("error: unknown option '{}'", word));
        if (!option->takes_value) {
            line.flags.emplace_back(option->name);
            continue;
        }
        std::string value;
        if (equals != std::string::npos) {
            value = word.substr(equals + 1);
        } else if (at + 1 < args.size()) {
            // The next word is taken as the value even when it starts with '-'.
            value = args[++at];
        } else {
            return std::unexpected(fmt::format("error: option '{}' argument missing", option->flags));
        }
        if (auto checked = check_choice(*option, value); !checked) return std::unexpected(checked.error());
        // A repeated value option keeps its last value, while a repeated flag is stored again;
        // has() finds it either way.
        line.values[std::string(option->name)] = value;
    }
    // Counted after the loop, so "a b" reports "got 2."; the "agents" word itself is not in words,
    // so "agents x" passes this check.
    if (line.words.size() > 1)
        return std::unexpected(
            fmt::format("error: too many arguments. Expected 1 argument but got {}.", line.words.size()));
    return line;
}

}  // namespace fake_claude
