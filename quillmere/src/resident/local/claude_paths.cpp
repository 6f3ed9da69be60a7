/*
 * Chooses the search path and the `claude` program path for a new trigger. A value the caller
 * gives always wins; otherwise the process PATH is used, or `claude` is searched for on the chosen
 * search path.
 */
#include "resident/local/claude_paths.h"

#include "resume/claude_env.h"
#include "resume/claude_program.h"
#include "util/text.h"

namespace resident {

std::optional<std::string> path_var(const std::optional<std::string>& given) {
    if (given) return given;
    return resume::process_path();
}

std::optional<std::string> claude_path_text(const std::optional<std::string>& given,
                                            const std::optional<std::string>& search_path) {
    if (given) return given;
    const auto search = search_path ? std::optional<std::string_view>(*search_path) : std::nullopt;
    const auto found = resume::find_claude(search, std::nullopt);
    if (!found) return std::nullopt;
    // The found path is turned into text, with invalid UTF-8 replaced.
    return util::lossy_utf8(found->string());
}

}  // namespace resident
