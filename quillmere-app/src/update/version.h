#pragma once
// Semantic versions (semver.org 2.0): reading, writing and ordering.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere_app::update {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;    // pre-release identifiers ("beta", "1")
    std::vector<std::string> build;  // build metadata identifiers

    bool operator==(const SemVer&) const = default;
};

// The text without its leading "v" characters ("v0.7.0" -> "0.7.0").
std::string_view without_v(std::string_view text);

// A semantic version written exactly as the standard allows (no leading
// "v", no leading zeros in numbers, no empty identifiers); none otherwise.
std::optional<SemVer> parse_semver(std::string_view text);

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]".
std::string to_string(const SemVer& version);

// Precedence: numbers first, then a pre-release below its release, then the
// pre-release identifiers one by one; build metadata does not count.
std::strong_ordering precedence(const SemVer& a, const SemVer& b);

}  // namespace quillmere_app::update
