#pragma once
// Names of the files that hold one token each.

#include <filesystem>
#include <string>
#include <string_view>

namespace util {

// The text with every character other than an ASCII letter, an ASCII digit,
// "-" or "." replaced by one "_" (a multi-byte character gives one "_").
std::string file_safe(std::string_view text);

// The file of a key in a token folder: "{file_safe(key)}.token".
std::filesystem::path token_file(const std::filesystem::path& folder, std::string_view key);

}  // namespace util
