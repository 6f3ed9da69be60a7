#pragma once
// Whole-number arithmetic held within the 64-bit range: times and settings
// come from outside and have no upper bound.

#include <cmath>
#include <cstdint>
#include <limits>

namespace util {

inline std::int64_t plus_capped(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

inline std::int64_t times_capped(std::int64_t a, std::int64_t b) {
    std::int64_t product = 0;
    if (!__builtin_mul_overflow(a, b, &product)) return product;
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

// A floating-point value as a whole number, cut toward zero and held within
// the range (NaN gives 0).
inline std::int64_t saturating_i64(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (value <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

// The same, rounded half away from zero instead of cut. Written without
// std::round: the program then needs no libm, one shared library fewer to
// load at every start.
inline std::int64_t rounded_i64(double value) {
    // A double of 2^52 or more is whole already (and NaN has nothing to round).
    if (!(std::fabs(value) < 4503599627370496.0)) return saturating_i64(value);
    const std::int64_t whole = static_cast<std::int64_t>(value);
    const double rest = value - static_cast<double>(whole);  // exact
    if (rest >= 0.5) return whole + 1;
    if (rest <= -0.5) return whole - 1;
    return whole;
}

}  // namespace util
