/*
 * Table-driven tests of the util text helpers: trimming, UTF-8 checking and repair, counting and
 * cutting characters, shell quoting, version parsing, flattening to one line, showing control
 * characters, lower-casing, word search, number parsing, and shortest decimal text. Each table
 * pairs an input with its exact expected output, and every failure message names the input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "util/text.h"

namespace {

TEST(Text, TrimTakesEveryUnicodeWhiteSpace) {
    struct Case { std::string in, out; };
    // Only characters with the Unicode White_Space property are removed, and only from the two
    // ends, so inner blanks stay. An ill-formed byte at an end stops the trim.
    const Case cases[] = {
        {" \t\r\n x y \v\f", "x y"},
        {"\u00A0value\u00A0", "value"},              // no-break space
        {"\u3000\u2003a\u2028\u205F", "a"},          // ideographic, em, line separator
        {"\u0085\u1680\u202Fb\u200A", "b"},
        {"\u200Bz\u200B", "\u200Bz\u200B"},          // zero-width space is not White_Space
        {" \u00A0 ", ""},
        {" a\xff ", "a\xff"},                        // ill-formed bytes are kept, not trimmed
    };
    for (const auto& c : cases) EXPECT_EQ(util::trim(c.in), c.out) << c.in;
}

TEST(Text, Utf8ValidityAndLossyReplacement) {
    struct Case { std::string in; bool valid; std::string lossy; };
    const std::string fffd = "\xEF\xBF\xBD";
    // Each ill-formed case fixes how many U+FFFD marks replace it. Overlong, surrogate and
    // above-range forms get one per byte, while a truncated but valid prefix, such as E2 8F, gets
    // a single mark.
    const Case cases[] = {
        {"plain é ⏎ 😀", true, "plain é ⏎ 😀"},
        {"a\xff" "b", false, "a" + fffd + "b"},
        {"\xC0\xAF", false, fffd + fffd},                // overlong slash
        {"\xED\xA0\x80", false, fffd + fffd + fffd},     // surrogate
        {"\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"\xE2\x8F", false, fffd},                       // cut sequence: one replacement
        {"\xF0\x9F\x98" "x", false, fffd + "x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::is_valid_utf8(c.in), c.valid) << c.in;
        EXPECT_EQ(util::lossy_utf8(c.in), c.lossy) << c.in;
        // Whatever the input, the lossy result must itself be valid UTF-8.
        EXPECT_TRUE(util::is_valid_utf8(util::lossy_utf8(c.in)));
    }
}

TEST(Text, CharactersAreCountedAndCutWhole) {
    const std::string text = "añ😀b";  // 1 + 2 + 4 + 1 bytes
    // Code points are counted, so the four-byte emoji counts once.
    EXPECT_EQ(util::char_count(text), 4u);
    EXPECT_EQ(util::first_chars(text, 0), "");
    EXPECT_EQ(util::first_chars(text, 2), "añ");
    EXPECT_EQ(util::first_chars(text, 3), "añ😀");
    EXPECT_EQ(util::first_chars(text, 99), text);
    EXPECT_EQ(util::cut_bytes(text, 4), "añ");     // the emoji's bytes 4..7 would be split
    // With 7 bytes the emoji ends exactly at the limit and is kept; b would need an eighth byte.
    EXPECT_EQ(util::cut_bytes(text, 7), "añ😀");
    EXPECT_EQ(util::cut_bytes(text, 8), text);
    EXPECT_EQ(util::cut_bytes(text, 0), "");
}

TEST(Text, ShellQuote) {
    struct Case { std::string in, out; };
    // The characters in the first two rows stay bare. Spaces, $, non-ASCII letters and the empty
    // string are wrapped in single quotes, and an inner quote becomes '\''.
    const Case cases[] = {
        {"a/b-c", "a/b-c"},
        {"x_y.z+1=2:3,4@h", "x_y.z+1=2:3,4@h"},
        {"it's", "'it'\\''s'"},
        {"", "''"},
        {"/Apps/My Tools/quillmere", "'/Apps/My Tools/quillmere'"},
        {"$HOME", "'$HOME'"},
        {"café", "'café'"},
    };
    for (const auto& c : cases) EXPECT_EQ(util::shell_quote(c.in), c.out) << c.in;
}

TEST(Text, ParseVersion) {
    struct Case { std::string in; util::Version out; };
    // Missing parts read as 0, and anything after - or + is ignored. A part that does not start
    // with a digit, like v1, is 0, and a part above UINT64_MAX also gives 0 instead of wrapping.
    const Case cases[] = {
        {"0.6.9", {0, 6, 9}},
        {"1.2", {1, 2, 0}},
        {"1.2.3-rc.1", {1, 2, 3}},
        {"2.0.0+build.5", {2, 0, 0}},
        {"v1.2.3", {0, 2, 3}},
        {"1..3", {1, 0, 3}},
        {"18446744073709551615.18446744073709551616.+4", {UINT64_MAX, 0, 0}},
        {"", {0, 0, 0}},
        {"7", {7, 0, 0}},
    };
    for (const auto& c : cases) {
        const auto v = util::parse_version(c.in);
        EXPECT_EQ(v, c.out) << c.in << " gave " << v.major << "." << v.minor << "." << v.patch;
    }
    // Parts compare as numbers, so 10 ranks above 9 here, where a text comparison would say the
    // opposite.
    EXPECT_LT(util::parse_version("0.6.9"), util::parse_version("0.6.10"));
    EXPECT_LT(util::parse_version("0.9.9"), util::parse_version("1.0.0"));
}

}  // namespace

namespace {

TEST(Text, OneLineTurnsBreaksIntoBlanksAndDropsControls) {
    struct Case { std::string in, out; };
    // CR LF gives a single blank. Line and paragraph separators and NEL also become blanks, while
    // tab, BEL and ESC are dropped, leaving the visible tail of an escape sequence such as [31m.
    const Case cases[] = {
        {"a\nb", "a b"}, {"a\r\nb", "a b"}, {"a\rb", "a b"}, {"a\u2028b\u2029c\u0085d", "a b c d"},
        {"t\tab\x07\x1b[31m", "tab[31m"}, {"é ok", "é ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(util::one_line(c.in), c.out) << c.in;
    EXPECT_EQ(util::space_before("x"), " x");
}

TEST(Text, ControlCharactersAreShownAsPictures) {
    struct Case { std::string in, out; };
    // Line feed and tab are kept. Other C0 controls and DEL become their Control Pictures, a C1
    // control becomes ␛ followed by its code minus 0x40 (0x9B gives ␛[, 0x85 gives ␛E), and each
    // ill-formed byte becomes U+FFFD.
    const Case cases[] = {
        {"line\nnext\ttab é ✓", "line\nnext\ttab é ✓"},  // line feed, tab and text stay
        {"\x1b[2J\r", "␛[2J␍"}, {std::string("a\0b", 3), "a␀b"}, {"\x07\x08\x1f", "␇␈␟"}, {"\x7f", "␡"},
        {"\xc2\x9b" "31m", "␛[31m"}, {"\xc2\x85\xc2\x9f", "␛E␛_"},  // C1: CSI, NEL, APC
        {"\x9b" "31m", "\uFFFD31m"}, {"\xff\xc2", "\uFFFD\uFFFD"},    // ill-formed bytes
    };
    for (const auto& c : cases) EXPECT_EQ(util::shown_controls(c.in), c.out) << c.in;
}

TEST(Text, LowerCaseAndWords) {
    // Latin, Greek and Cyrillic capitals are lowered, and an ill-formed byte passes through
    // unchanged.
    EXPECT_EQ(util::to_lower("CI ÄÖÜ ΣΑΣ Жук ok"), "ci äöü σασ жук ok");
    EXPECT_EQ(util::to_lower("a\xff" "B"), "a\xff" "b");
    struct Case { std::string text, words; bool found; };
    // Every word of the second text must occur in the first, in any order and possibly inside
    // another word: "n m" matches through "on" and "main". A blank or empty word list matches
    // anything.
    const Case cases[] = {
        {"ci on main", "main ci", true}, {"ci on main", " \t ", true}, {"ci on main", "ci dev", false},
        {"ci on main", "n m", true}, {"", "", true},
    };
    for (const auto& c : cases) EXPECT_EQ(util::has_every_word(c.text, c.words), c.found) << c.words;
}

TEST(Text, NumberReaders) {
    struct IntCase { std::string in; std::optional<std::int64_t> out; };
    // Only an optional sign followed by decimal digits is accepted, and leading zeros are allowed.
    // One past INT64_MAX, a surrounding blank, a lone or doubled sign, or a decimal point gives
    // nullopt.
    const IntCase ints[] = {
        {"42", 42}, {"+7", 7}, {"-0", 0}, {"007", 7}, {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"+-1", std::nullopt},
        {" 1", std::nullopt}, {"1.0", std::nullopt},
    };
    for (const auto& c : ints) EXPECT_EQ(util::parse_i64(c.in), c.out) << c.in;
    struct FloatCase { std::string in; std::optional<double> out; };
    // A missing digit before or after the point, exponents, and Infinity are accepted. Overflow
    // such as 1e999 gives infinity rather than failing. NaN never compares equal, so it is checked
    // separately below.
    const FloatCase floats[] = {
        {"30", 30.0}, {"-1.5", -1.5}, {".5", 0.5}, {"5.", 5.0}, {"1e3", 1000.0}, {"+2E-1", 0.2},
        {"Infinity", HUGE_VAL}, {"1e999", HUGE_VAL}, {"soon", std::nullopt}, {"1e", std::nullopt}, {".", std::nullopt},
    };
    for (const auto& c : floats) EXPECT_EQ(util::parse_f64(c.in), c.out) << c.in;
    EXPECT_TRUE(std::isnan(*util::parse_f64("nan")));
}

TEST(Text, DecimalTextIsShortestAndHasNoExponent) {
    struct Case { double in; std::string out; };
    // The output holds the shortest digits that read back to the same double and never uses an
    // exponent: 1e21 is written as a 1 followed by 21 zeros.
    const Case cases[] = {
        {25, "25"}, {115, "115"}, {0.5, "0.5"}, {0.1, "0.1"}, {1e-5, "0.00001"}, {0.000012345, "0.000012345"},
        {1e21, "1000000000000000000000"}, {-2.5e-7, "-0.00000025"},
    };
    for (const auto& c : cases) EXPECT_EQ(util::decimal_text(c.in), c.out) << c.out;
    // The smallest number there is still reads back the same.
    const double tiny = std::numeric_limits<double>::denorm_min();
    const std::string text = util::decimal_text(tiny);
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    // Reading the digits back through parse_f64 must give exactly denorm_min.
    EXPECT_EQ(util::parse_f64(text), tiny);
}

}  // namespace
