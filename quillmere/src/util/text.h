#pragma once
// Unicode-aware text helpers over UTF-8 byte strings.

#include <cstddef>
#include <cstdint>
#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace util {

// A character of the Unicode White_Space property (U+00A0 and U+3000 included).
bool is_white_space(char32_t c);

bool is_valid_utf8(std::string_view bytes);

struct Utf8Char {
    char32_t code_point;     // U+FFFD for an ill-formed sequence
    std::string_view bytes;  // the character's bytes, or the ill-formed part
};
// The character that starts at byte `at` (which must be before the end).
Utf8Char next_char(std::string_view text, std::size_t at);
// The bytes with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// The text without leading and trailing Unicode White_Space characters.
std::string trim(std::string_view text);
// The number of characters (Unicode scalar values).
std::size_t char_count(std::string_view text);
// The first n characters; never cuts a character.
std::string first_chars(std::string_view text, std::size_t n);
// At most max_bytes bytes, cut back to a character boundary.
std::string cut_bytes(std::string_view text, std::size_t max_bytes);
// A character a POSIX shell word may hold unquoted: an ASCII letter or digit,
// "/", ".", "_", "-", "+", "=", ":", "," or "@".
bool is_shell_plain(char c);
// The word, quoted for a POSIX shell when it needs it: unchanged when every
// character is plain, else between single quotes with each single quote
// written '\''.
std::string shell_quote(std::string_view word);
// " --team <space>" (shell-quoted) for a team, nothing for "personal": appended
// to command lines printed for a person or an agent to run again.
std::string team_suffix(std::string_view space);
// Every ASCII letter and digit kept, every other character (a multi-byte one
// included) one "-": as many characters as the text has.
std::string slug(std::string_view text);

// A C0 or C1 control character (U+0000-U+001F, U+007F-U+009F).
bool is_control(char32_t c);
// The text on one line: each line break (CR, LF, CR LF, U+0085, U+2028,
// U+2029) becomes one blank and every other control character is dropped.
std::string one_line(std::string_view text);
// The text up to its first line end ("\n" or "\r\n"), without it; the whole
// text when it has none.
std::string_view first_line(std::string_view text);
// The text with one blank in front.
std::string space_before(std::string_view text);
// The text as a terminal should show it: every control character but line
// feed and tab as a visible picture (U+2400-U+241F for C0, so ESC is "␛"
// and CR "␍"; "␡" for DEL; a C1 character as "␛" and the ASCII character
// of its 7-bit form, so CSI is "␛["), and each ill-formed sequence as
// U+FFFD. Nothing in it can move the cursor or rewrite the screen.
std::string shown_controls(std::string_view text);

// The text in lower case by the Unicode rules (character by character).
std::string to_lower(std::string_view text);
// True when every white-space-separated word of `words` occurs in `text`
// (words without any piece match everything).
bool has_every_word(std::string_view text, std::string_view words);

// A signed 64-bit whole number written as an optional "+" or "-" and decimal
// digits only; none for anything else or a value out of range.
std::optional<std::int64_t> parse_i64(std::string_view text);
// A floating-point number: an optional sign, then digits with an optional
// point and exponent, or "inf", "infinity" or "nan" in any case. A value too
// large reads as infinity.
std::optional<double> parse_f64(std::string_view text);
// The shortest decimal text that reads back as the same number, never with
// an exponent: "25", "0.5", "0.00001".
std::string decimal_text(double value);

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    auto operator<=>(const Version&) const = default;
};
// "0.6.9" -> {0,6,9}; missing or unreadable pieces read as 0.
Version parse_version(std::string_view text);

}  // namespace util
