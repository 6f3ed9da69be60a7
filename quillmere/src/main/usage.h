#pragma once
// The usage text that help and an unknown command print.

#include <string>

namespace main {

// The 48 lines of the usage text, each ending with a line feed.
std::string usage_text();

}  // namespace main
