/*
 * Checks candidate paths for a runnable `claude` and returns the first one found. The
 * QUILLMERE_CLAUDE variable overrides every other source, then come the search-path entries, the
 * remembered path and a fixed list of install places.
 */
#include "resume/claude_program.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "util/env.h"

namespace fs = std::filesystem;

namespace resume {

bool is_executable_file(const fs::path& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to an executable regular file qualifies.
    if (::stat(path.c_str(), &st) != 0) return false;
    // Any of the three execute bits is enough; the check does not look at whether this user may
    // run the file.
    return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::optional<fs::path> find_claude(std::optional<std::string_view> search_path,
                                    const std::optional<fs::path>& remembered) {
    // When the variable is set, nothing else is tried: a path that is not executable gives none
    // instead of falling through.
    if (const auto chosen = util::env_var("QUILLMERE_CLAUDE")) {
        if (is_executable_file(*chosen)) return fs::path(*chosen);
        return std::nullopt;
    }
    if (search_path) {
        std::string_view rest = *search_path;
        for (;;) {
            const auto colon = rest.find(':');
            const std::string_view entry = rest.substr(0, colon);
            // Empty entries, as in "::" or a leading ":", are skipped instead of being read as the
            // current folder.
            if (!entry.empty()) {
                fs::path candidate = fs::path(entry) / "claude";
                if (is_executable_file(candidate)) return candidate;
            }
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    if (remembered && is_executable_file(*remembered)) return *remembered;
    // The search-path and remembered results above still apply; only the fixed install places are
    // skipped.
    if (util::env_var("QUILLMERE_CLAUDE_SEARCH") == "0") return std::nullopt;

    const char* home_env = std::getenv("HOME");
    const fs::path home = home_env != nullptr ? fs::path(home_env) : fs::path();
    const fs::path places[] = {
        home / ".local/bin/claude",
        home / ".claude/local/claude",
        "/opt/homebrew/bin/claude",
        "/usr/local/bin/claude",
    };
    for (const auto& place : places)
        if (is_executable_file(place)) return place;
    return std::nullopt;
}

}  // namespace resume
