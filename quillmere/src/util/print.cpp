/*
 * Writes command output to standard output or error, showing control characters as visible symbols
 * only when the stream is a terminal. Each stream's terminal check runs once, on its first print,
 * and is kept for the process.
 */
#include "util/print.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "util/text.h"

namespace util {

namespace {

void write_shown(std::FILE* stream, bool terminal, std::string_view text) {
    if (!terminal) {
        std::fwrite(text.data(), 1, text.size(), stream);
        return;
    }
    const std::string shown = shown_controls(text);
    std::fwrite(shown.data(), 1, shown.size(), stream);
}

}  // namespace

void print_out(std::string_view text) {
    static const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    write_shown(stdout, terminal, text);
}

void print_err(std::string_view text) {
    static const bool terminal = ::isatty(STDERR_FILENO) == 1;
    write_shown(stderr, terminal, text);
}

}  // namespace util
