#pragma once
// Printing for people: what commands write to standard output and error.

#include <string_view>

namespace util {

// Write the text to standard output or standard error: as it is into a pipe
// or a file, so that scripts and agents read the very bytes; on a terminal
// with its control characters shown (shown_controls), since much of what
// commands print (event titles, names, the service's messages, paths and
// files from cloned projects) is written by others and must not move the
// cursor or rewrite the screen.
void print_out(std::string_view text);
void print_err(std::string_view text);

}  // namespace util
