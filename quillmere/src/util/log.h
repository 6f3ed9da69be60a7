#pragma once
// The resident's log, quillmere.log in the data folder.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// Appends one line: time, two blanks, the tag padded to 12 ("-" when empty),
// two blanks, the message with line feeds shown as " ⏎ ". Never fails.
void log_line(std::string_view tag, std::string_view message);

// The last n lines of the log (without their line feeds); none when the log
// cannot be read or is not UTF-8.
std::vector<std::string> last_log_lines(std::uint64_t n);

// 2023-11-14T22:13:20Z for 1700000000999.
std::string format_time(std::int64_t ms);

}  // namespace util
