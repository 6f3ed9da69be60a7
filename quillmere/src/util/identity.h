#pragma once
// The computer's name, its host name, the install id and secure random bytes.

#include <cstddef>
#include <string>
#include <string_view>

namespace util {

// Computed once per process.
std::string computer_name();
std::string host_name();
// The name without ".local" at its end, taken off as often as it is there.
std::string without_local_suffix(std::string name);
// The text without control characters, cut to n characters.
std::string clean_name(std::string_view text, std::size_t n);
// The id kept in the file "install", made on first use.
std::string install_id();
// n bytes from the system's secure generator; aborts the process on failure.
std::string random_bytes(std::size_t n);

}  // namespace util
