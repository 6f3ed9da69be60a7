/*
 * Checks util::rounded_i64 against a table of doubles: halves round away from zero, values just
 * under a half stay down, doubles past 2^53 keep the value the double actually holds, out-of-range
 * and infinite inputs saturate to the int64 limits, and NaN gives 0. For each finite case, the
 * result is also compared with std::round cast to int64.
 */
#include "util/saturating.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// rounded_i64 must give what std::round gives, then saturate.
TEST(Saturating, RoundsHalfAwayFromZeroWithinTheRange) {
    const struct {
        double value;
        std::int64_t rounded;
    } cases[] = {
        {0.0, 0},
        {0.5, 1},
        {-0.5, -1},
        {1.4999999999999998, 1},
        {0.49999999999999994, 0},  // adding 0.5 would round this up to 1
        {-0.49999999999999994, 0},
        {2.5, 3},
        {-2.5, -3},
        {1800.0000001, 1800},
        {4503599627370497.0, 4503599627370497},  // 2^52 + 1: whole already
        {9007199254740993.0, 9007199254740992},  // beyond 2^53, as the double holds it
        {1e300, kMax},
        {-1e300, kMin},
        {std::numeric_limits<double>::infinity(), kMax},
        {-std::numeric_limits<double>::infinity(), kMin},
        {std::nan(""), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::rounded_i64(c.value), c.rounded) << c.value;
        // The 9e18 bound stays below 2^63 (about 9.22e18), so the cast of std::round's result is
        // defined; the saturated and NaN cases are checked only against the table.
        if (std::isfinite(c.value) && std::fabs(c.value) < 9e18) {
            EXPECT_EQ(util::rounded_i64(c.value), static_cast<std::int64_t>(std::round(c.value))) << c.value;
        }
    }
}

}  // namespace
