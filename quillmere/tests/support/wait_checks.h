#pragma once
// What a `quillmere wait` woken by a delivery leaves behind.

#include <string>

#include "support/run_program.h"

namespace testing_support {

// The wait ended woken: exit 0, the wake's `lines` on its output and only
// the "Waiting (ID) …" line on its error output.
void expect_woken(const ProgramResult& wait, const std::string& id, const std::string& lines);

// `quillmere status --json` succeeded and reports when the last wake came.
void expect_last_wake(const ProgramResult& status);

}  // namespace testing_support
