#pragma once
// Runs the real quillmere program (QUILLMERE_BIN) as a child and collects
// what it printed and how it ended.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct ProgramRun {
    std::vector<std::string> args;  // the words after the program path
    std::string input;               // written to its standard input, which is then closed
    // Changes to the inherited environment: a value sets the variable, none unsets it.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    // The child is killed after this long (a safety net; tests never rely on it).
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
    std::string program = QUILLMERE_BIN;  // the file run
    std::string folder;                    // its working folder; the test's own when empty
    // Standard output and standard error each on a pseudo-terminal of its own
    // (raw, so the bytes arrive as written) rather than a pipe.
    bool on_terminal = false;
};

struct ProgramResult {
    std::string out;  // standard output
    std::string err;  // standard error
    int code = -1;    // exit code; -1 when the child did not exit normally
    bool timed_out = false;
};

// Runs the program with the given run and waits for it to end.
ProgramResult run_program(const ProgramRun& run);
// The same with only the words.
ProgramResult run_program(std::vector<std::string> args);

}  // namespace testing_support
