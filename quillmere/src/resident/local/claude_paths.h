#pragma once
// Where a new trigger's `claude` runs from: the search path and the program
// path recorded in its run.

#include <optional>
#include <string>

namespace resident {

// The given search path, else this process's PATH (set and valid UTF-8),
// else none.
std::optional<std::string> path_var(const std::optional<std::string>& given);

// The given program path, else the `claude` found on the search path (its
// path as text, invalid UTF-8 replaced), else none.
std::optional<std::string> claude_path_text(const std::optional<std::string>& given,
                                            const std::optional<std::string>& search_path);

}  // namespace resident
