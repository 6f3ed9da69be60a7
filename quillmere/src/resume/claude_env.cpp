/*
 * Builds the environment for `claude` children from this process's own environment. Names a child
 * must not inherit are dropped, and the resident then appends its own CLAUDE_CONFIG_DIR, PATH and
 * QUILLMERE_RESUME_TURN. Because those names were dropped first, each one appears at most once. It
 * also holds the substrings by which Claude Code output is recognised as a sign-in failure.
 */
#include "resume/claude_env.h"

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "util/text.h"

// The platform's environment array, read directly so that every entry is seen in the order the
// platform lists them.
extern char** environ;

namespace resume {

namespace {

constexpr std::string_view kFallbackPath = "/usr/bin:/bin:/usr/sbin:/sbin";

// Walks the colon-separated entries and compares each exactly. For example, with "/a:/b" and "/b",
// "/a" fails, the prefix "/a:" is removed, and "/b" matches; "/b/" would not match.
bool is_entry_of(std::string_view search_path, std::string_view folder) {
    for (;;) {
        const auto colon = search_path.find(':');
        if (search_path.substr(0, colon) == folder) return true;
        if (colon == std::string_view::npos) return false;
        search_path.remove_prefix(colon + 1);
    }
}

}  // namespace

bool keep_env_var(std::string_view name) {
    if (name.starts_with("CLAUDE_CODE_")) return false;
    for (std::string_view dropped :
         {"CLAUDECODE", "CLAUDE_PID", "CLAUDE_EFFORT", "CLAUDE_CONFIG_DIR", "PATH", "QUILLMERE_RESUME_TURN"})
        if (name == dropped) return false;
    return true;
}

EnvList child_env() {
    EnvList env;
    // An entry without "=" has no name to judge and is skipped.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view assignment(*entry);
        const auto equals = assignment.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view name = assignment.substr(0, equals);
        if (keep_env_var(name)) env.emplace_back(std::string(name), std::string(assignment.substr(equals + 1)));
    }
    return env;
}

std::optional<std::string> process_path() {
    const char* value = std::getenv("PATH");
    // A PATH that is not valid UTF-8 counts as unset, so claude_env uses the fallback instead.
    if (value == nullptr || !util::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

EnvList claude_env(const std::optional<std::filesystem::path>& config_dir,
                   std::optional<std::string_view> search_path, const std::filesystem::path& program) {
    EnvList env = child_env();
    if (config_dir) env.emplace_back("CLAUDE_CONFIG_DIR", config_dir->string());

    // A given search path is used as it is, even when empty; only when none is given do this
    // process's PATH and then the fallback apply.
    std::string path = search_path ? std::string(*search_path) : process_path().value_or(std::string(kFallbackPath));
    const std::string folder = util::lossy_utf8(program.parent_path().string());
    // For example, program "/opt/x/claude" with path "/usr/bin" gives "/opt/x:/usr/bin". A bare
    // "claude" has no parent folder, so nothing is put first.
    if (!folder.empty() && !is_entry_of(path, folder)) path = fmt::format("{}:{}", folder, path);
    env.emplace_back("PATH", std::move(path));
    env.emplace_back("QUILLMERE_RESUME_TURN", "1");
    return env;
}

bool is_login_error(std::string_view text) {
    // Each phrase is compared as a substring of the lower-cased text, so "Invalid API key
    // provided" matches "invalid api key".
    const std::string lower = util::to_lower(text);
    for (std::string_view phrase :
         {"invalid api key", "please run /login", "authentication_failed", "not logged in", "oauth token has expired",
          "oauth token expired", "oauth token has been revoked"})
        if (lower.find(phrase) != std::string::npos) return true;
    return false;
}

}  // namespace resume
