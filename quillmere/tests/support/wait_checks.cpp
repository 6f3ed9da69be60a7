/*
 * Shared gtest expectations for a wait that a delivery woke, and for the status JSON that records
 * the wake's time.
 */
#include "support/wait_checks.h"

#include <gtest/gtest.h>

#include "util/json.h"

namespace testing_support {

void expect_woken(const ProgramResult& wait, const std::string& id, const std::string& lines) {
    EXPECT_EQ(wait.code, 0) << wait.err;
    // Only a substring match is required, so the wait may print more than the given lines.
    EXPECT_NE(wait.out.find(lines), std::string::npos) << wait.out;
    EXPECT_EQ(wait.err, "Waiting (" + id + ") …\n");
}

void expect_last_wake(const ProgramResult& status) {
    EXPECT_EQ(status.code, 0) << status.err;
    // Output that does not parse is replaced by null before lastWakeAt is looked up.
    EXPECT_TRUE(util::parse_json(status.out).value_or(nullptr)["lastWakeAt"].is_number()) << status.out;
}

}  // namespace testing_support
