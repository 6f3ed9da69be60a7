#pragma once
// Finding the `claude` program.

#include <filesystem>
#include <optional>
#include <string_view>

namespace resume {

// Why a `claude` run did not happen when find_claude found none.
inline constexpr std::string_view kClaudeNotFound = "claude wasn't found on this computer";

// The `claude` program: QUILLMERE_CLAUDE alone when set; else the first
// executable file among the search path's entries, the remembered path and
// (unless QUILLMERE_CLAUDE_SEARCH is "0") the usual install places. The path
// is returned as built, symbolic links unresolved.
std::optional<std::filesystem::path> find_claude(std::optional<std::string_view> search_path,
                                                 const std::optional<std::filesystem::path>& remembered);

// A regular file (symbolic links followed) with an execute bit set.
bool is_executable_file(const std::filesystem::path& path);

}  // namespace resume
