// A failure that ends the process from a thread of its own: its line on
// standard error, written for people.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/run_program.h"
#include "util/threads.h"

using namespace testing_support;

namespace {

// The failure's text as anyone who names a branch could write it.
const std::string kWhy = "no such branch \x1b[2J\x1b]0;owned\x07main";

TEST(ThreadFailure, ItsTextIsShownOnATerminalAndKeptInAPipe) {
    // Run again as a process of its own, this test ends at once.
    if (std::getenv("QUILLMERE_TEST_END_ON_FAILURE")) util::end_on_failure("reader", kWhy);

    ProgramRun run;
    run.program = std::filesystem::read_symlink("/proc/self/exe").string();
    run.args = {"--gtest_filter=ThreadFailure.ItsTextIsShownOnATerminalAndKeptInAPipe"};
    run.env = {{"QUILLMERE_TEST_END_ON_FAILURE", "1"}};
    struct Case { bool terminal; std::string line; };
    const Case cases[] = {
        {false, "quillmere: the reader failed: " + kWhy + "; the process ends\n"},
        {true, "quillmere: the reader failed: no such branch ␛[2J␛]0;owned␇main; the process ends\n"},
    };
    for (const Case& c : cases) {
        run.on_terminal = c.terminal;
        const ProgramResult ended = run_program(run);
        EXPECT_EQ(ended.code, 1) << c.terminal;
        EXPECT_EQ(ended.err, c.line) << c.terminal;
    }
}

}  // namespace
