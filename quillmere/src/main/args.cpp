/*
 * Turns the words after the command word into positional words and option entries, kept in
 * command-line order. Each reader looks up the last entry with a name, so a repeated option's
 * final occurrence wins. The remaining helpers read the working space from --team or
 * QUILLMERE_TEAM, check wait ids and convert option text to numbers. fail maps a failure text to
 * an exit code.
 */
#include "main/args.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "resume/session.h"
#include "util/env.h"
#include "util/text.h"

namespace main {
namespace {

// The array size must equal the number of names listed. takes_value searches it linearly.
constexpr std::array<std::string_view, 23> value_options = {
    "-n",       "--in",       "--why",      "--max",     "--dir",     "--for",
    "--team",   "--exec",     "--kind",     "--only",    "--name",    "--mode",
    "--days",   "--note",     "--agent",    "--model",   "--folder",  "--binary",
    "--prompt", "--session",  "--settings", "--delivery", "--permission-mode",
};

// The last entry with that name, or null.
const OptionEntry* last_entry(const Options& options, std::string_view name) {
    // The search runs from the back, so a later entry overrides earlier ones.
    auto found = std::find_if(options.rbegin(), options.rend(),
                              [&](const OptionEntry& e) { return e.name == name; });
    return found == options.rend() ? nullptr : &*found;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool takes_value(std::string_view name) {
    return std::find(value_options.begin(), value_options.end(), name) != value_options.end();
}

ParsedArgs parse_args(std::span<const std::string> words) {
    ParsedArgs parsed;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        auto eq = word.find('=');
        // "--team=acme" becomes name "--team" with value "acme", and "--team=" gives an empty
        // value. A condition like "kind=push" lacks the "--" and stays positional.
        if (eq != std::string::npos && eq >= 2 && word.starts_with("--")) {
            parsed.options.push_back({word.substr(0, eq), word.substr(eq + 1)});
        } else if (takes_value(word)) {
            std::optional<std::string> value;
            if (i + 1 < words.size()) value = words[++i];
            parsed.options.push_back({word, std::move(value)});
        } else if (word.starts_with("--")) {
            parsed.options.push_back({word, std::nullopt});
        } else {
            parsed.positional.push_back(word);
        }
    }
    return parsed;
}

std::optional<std::string> opt(const Options& options, std::string_view name) {
    const OptionEntry* entry = last_entry(options, name);
    return entry ? entry->value : std::nullopt;
}

bool flag(const Options& options, std::string_view name) {
    return last_entry(options, name) != nullptr;
}

bool wants_help(std::span<const std::string> words) {
    // The loop starts at 1, skipping the command word itself.
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "-h" || word == "--help") return true;
        // Skipping the next word means "--why -h" passes "-h" as text instead of asking for help.
        if (word == "--why" || word == "--note" || word == "--name" || word == "--prompt") ++i;
    }
    return false;
}

std::string team(const Options& options) {
    const OptionEntry* entry = last_entry(options, "--team");
    if (entry && entry->value) {
        // A blank or whitespace-only value means "personal". A --team without any value falls
        // through to the environment.
        if (util::trim(*entry->value).empty()) return "personal";
        return *entry->value;
    }
    if (auto from_env = util::env_var("QUILLMERE_TEAM")) return *from_env;
    return "personal";
}

std::expected<std::string, int> team_required(const Options& options) {
    const OptionEntry* entry = last_entry(options, "--team");
    // Unlike team, an empty value here fails instead of meaning "personal", and it does not fall
    // back to QUILLMERE_TEAM. A whitespace-only value is accepted as given.
    if (entry && entry->value) {
        if (!entry->value->empty()) return *entry->value;
    } else if (auto from_env = util::env_var("QUILLMERE_TEAM")) {
        return *from_env;
    }
    print_err("Say which space to sign out of: --team personal, or a team's slug (quillmere status lists them).\n");
    return std::unexpected(2);
}

std::string space_label(std::string_view space) {
    if (space == "personal") return "your Personal space";
    return "team " + std::string(space);
}

bool in_agent_session() {
    return util::env_var("CLAUDE_CODE_SESSION_ID").has_value() || util::env_var("CLAUDECODE").has_value();
}

util::Json local_delivery(const Options& options) {
    const std::optional<std::string> session = util::env_var("CLAUDE_CODE_SESSION_ID");
    const std::optional<std::string> named = opt(options, "--session");
    // The optionals are compared, so a --session given outside any session (no environment id)
    // also returns null.
    if (named && named != session) return nullptr;
    const std::optional<std::string> mode = opt(options, "--permission-mode");
    std::optional<util::Json> block = resume::current_session(mode ? std::optional<std::string_view>(*mode)
                                                                   : std::nullopt);
    if (!block || !block->is_object()) return nullptr;
    // The block's "session" is the environment's session id, or JSON null when there is none.
    util::set_key(*block, "session", session ? util::Json(*session) : util::Json());
    return *block;
}

bool is_wait_id(std::string_view word) {
    // The length test runs first, so front() is never read on an empty word.
    if (word.size() < 7 || word.size() > 41 || word.front() != 'w') return false;
    return std::all_of(word.begin(), word.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    });
}

int fail(std::string_view text) {
    print_err(std::string(text) + "\n");
    // 13 is the exit code the wait usage lists for "not signed in".
    return text.find("Not signed in") != std::string_view::npos ? 13 : 1;
}

std::optional<std::uint64_t> option_as_u64(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view digits = *text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // Only digits may follow the optional "+", so "-5", " 5" and a lone "+" all give none.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars reports an out-of-range error when the digits exceed 64 bits, e.g. 20 nines, so
    // such values give none.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

std::optional<double> option_as_f64(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return util::parse_f64(*text);
}

std::optional<std::string> lossy_string(const std::optional<std::filesystem::path>& path) {
    if (!path) return std::nullopt;
    return util::lossy_utf8(path->native());
}

}  // namespace main
