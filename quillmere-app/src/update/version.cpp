/*
 * Parses, prints and orders semantic versions. parse_semver splits off build metadata at the first
 * "+", then the pre-release at the first "-" of what remains, and requires a core of exactly three
 * numbers. The core is held as 64-bit integers, and the pre-release and build parts as strings.
 * precedence orders by the core and ranks a pre-release below its release. It then compares
 * pre-release identifiers one by one. Build metadata never affects precedence.
 */
#include "update/version.h"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace quillmere_app::update {

namespace {

bool is_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// A number of the version core or a numeric pre-release identifier: digits
// without a leading zero, within 64 bits.
std::optional<std::uint64_t> number(std::string_view text) {
    // "0" alone passes but "01" does not; a value above 2^64-1 makes from_chars report
    // result_out_of_range.
    if (!is_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The dot-separated identifiers of the text; none when one is malformed.
std::optional<std::vector<std::string>> identifiers(std::string_view text, bool numbers_checked) {
    std::vector<std::string> parts;
    for (;;) {
        const auto dot = text.find('.');
        const auto part = text.substr(0, dot);
        if (!is_identifier(part)) return std::nullopt;
        // Build identifiers may be any digits, such as "001"; core and pre-release numbers must
        // pass number(). Empty parts, as in "1..2" or a trailing dot, are refused.
        if (numbers_checked && is_digits(part) && !number(part)) return std::nullopt;
        parts.emplace_back(part);
        if (dot == std::string_view::npos) return parts;
        text.remove_prefix(dot + 1);
    }
}

std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& part : parts) {
        if (!text.empty()) text += '.';
        text += part;
    }
    return text;
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    const bool a_number = is_digits(a), b_number = is_digits(b);
    if (a_number && b_number) {
        // Equal-length digit strings without leading zeros compare as text.
        if (a.size() != b.size()) return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    // A numeric identifier ranks below any alphanumeric one: "1" < "alpha".
    if (a_number != b_number) return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

std::string_view without_v(std::string_view text) {
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    return text;
}

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer version;
    // "+" is split first because build metadata may contain "-": "1.0.0+build-7" has no
    // pre-release.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        auto build = identifiers(text.substr(plus + 1), false);
        if (!build) return std::nullopt;
        version.build = std::move(*build);
        text = text.substr(0, plus);
    }
    // Only the first "-" before any "+" splits, so "1.0.0-rc-1" has the single pre-release
    // identifier "rc-1".
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        auto pre = identifiers(text.substr(dash + 1), true);
        if (!pre) return std::nullopt;
        version.pre = std::move(*pre);
        text = text.substr(0, dash);
    }
    const auto core = identifiers(text, true);
    if (!core || core->size() != 3) return std::nullopt;
    std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto value = number((*core)[i]);
        if (!value) return std::nullopt;
        *fields[i] = *value;
    }
    return version;
}

std::string to_string(const SemVer& version) {
    std::string text = std::to_string(version.major) + '.' + std::to_string(version.minor) + '.' +
                       std::to_string(version.patch);
    if (!version.pre.empty()) text += '-' + joined(version.pre);
    if (!version.build.empty()) text += '+' + joined(version.build);
    return text;
}

std::strong_ordering precedence(const SemVer& a, const SemVer& b) {
    if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
    // A release outranks its pre-releases: 1.0.0 > 1.0.0-rc.1.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    const auto n = std::min(a.pre.size(), b.pre.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (auto c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
    }
    // When one list is a prefix of the other, the longer ranks higher: 1.0.0-alpha <
    // 1.0.0-alpha.1.
    return a.pre.size() <=> b.pre.size();
}

}  // namespace quillmere_app::update
