/*
 * UTF-8 text utilities built on one decoder that follows the Unicode maximal-subpart rule, so
 * every function walks text forward in the same units: a well-formed character or one ill-formed
 * piece that stands for a U+FFFD. On that walk it builds trimming, counting and cutting by
 * characters, sanitising for one line or for a terminal, and case lowering. Beside them sit shell
 * quoting and strict parsing of integers, floating-point numbers and versions.
 */
#include "util/text.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>

namespace util {

namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

struct Decoded {
    char32_t cp;       // kInvalid for an ill-formed sequence
    std::size_t size;  // bytes taken; for an ill-formed sequence its maximal subpart
};

bool in(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// Expects a code point up to U+10FFFF and picks one to four bytes by range; e.g. U+241B, below
// 0x10000, gives E2 90 9B.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// Decodes the sequence at `at`. An ill-formed one takes its maximal subpart
// (at least one byte), the unit that becomes one U+FFFD, as the Unicode
// standard recommends.
Decoded decode(std::string_view s, std::size_t at) {
    const auto b0 = static_cast<unsigned char>(s[at]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
    char32_t cp;
    if (in(b0, 0xC2, 0xDF)) {
        len = 2, cp = b0 & 0x1F;
    } else if (in(b0, 0xE0, 0xEF)) {
        len = 3, cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (in(b0, 0xF0, 0xF4)) {
        len = 4, cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;  // no overlong forms
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        // Bytes 80 to BF, C0, C1 and F5 to FF cannot start a sequence and stand alone as one
        // ill-formed unit.
        return {kInvalid, 1};
    }
    for (std::size_t i = 1; i < len; ++i) {
        // A sequence cut off by the end of the text takes the bytes it had: "\xE2\x82" at the end
        // gives one U+FFFD for two bytes.
        if (at + i >= s.size()) return {kInvalid, i};
        const auto b = static_cast<unsigned char>(s[at + i]);
        // The offending byte is not taken, so it starts the next unit: E0 80 gives two one-byte
        // units, since 80 is below E0's second-byte floor A0.
        if (i == 1 ? !in(b, lo, hi) : !in(b, 0x80, 0xBF)) return {kInvalid, i};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, len};
}

// Byte offset just past the first n characters.
std::size_t offset_of_char(std::string_view text, std::size_t n) {
    std::size_t at = 0;
    // Stops at the end when n exceeds the character count, so the offset never passes text.size().
    for (; n > 0 && at < text.size(); --n) at += decode(text, at).size;
    return at;
}

}  // namespace

bool is_white_space(char32_t c) {
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

Utf8Char next_char(std::string_view text, std::size_t at) {
    const Decoded d = decode(text, at);
    // The bytes span the whole ill-formed piece, so a caller that advances by bytes.size() moves
    // at least one byte and lands where the decoder's next unit starts.
    return {d.cp == kInvalid ? char32_t{0xFFFD} : d.cp, text.substr(at, d.size)};
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const Decoded d = decode(bytes, at);
        if (d.cp == kInvalid) return false;
        at += d.size;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const Decoded d = decode(bytes, at);
        // Each maximal subpart becomes one U+FFFD, so "a\xE2\x82" turns into "a" followed by a
        // single replacement.
        if (d.cp == kInvalid) out += kReplacement;
        else out.append(bytes.substr(at, d.size));
        at += d.size;
    }
    return out;
}

std::string trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Decoded d = decode(text, begin);
        // An ill-formed piece decodes to kInvalid, which is not white space, so it stops the trim
        // and is kept.
        if (!is_white_space(d.cp)) break;
        begin += d.size;
    }
    // The end of the text is found by walking forward, since UTF-8 cannot be
    // decoded backwards reliably when it holds ill-formed bytes.
    std::size_t end = begin;
    for (std::size_t at = begin; at < text.size();) {
        const Decoded d = decode(text, at);
        at += d.size;
        // end moves past each non-space character, so after the loop it marks the end of the last
        // one: "  a b " gives "a b".
        if (!is_white_space(d.cp)) end = at;
    }
    return std::string(text.substr(begin, end - begin));
}

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    // An ill-formed piece counts as one character, as it prints as one U+FFFD: "a\xFF" counts 2.
    for (std::size_t at = 0; at < text.size(); ++count) at += decode(text, at).size;
    return count;
}

std::string first_chars(std::string_view text, std::size_t n) {
    return std::string(text.substr(0, offset_of_char(text, n)));
}

std::string cut_bytes(std::string_view text, std::size_t max_bytes) {
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t next = at + decode(text, at).size;
        // Never splits a sequence: with max_bytes 2, "aé" (61 C3 A9) keeps only "a".
        if (next > max_bytes) break;
        at = next;
    }
    return std::string(text.substr(0, at));
}

bool is_shell_plain(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._-+=:,@").find(c) != std::string_view::npos;
}

std::string shell_quote(std::string_view word) {
    bool needs_quotes = word.empty();
    // An empty word needs quotes so it survives as an argument: '' rather than nothing.
    for (char c : word) needs_quotes = needs_quotes || !is_shell_plain(c);
    if (!needs_quotes) return std::string(word);
    std::string out = "'";
    for (char c : word) {
        // A single quote ends the quoting, adds an escaped quote and reopens it: it's becomes
        // 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += '\'';
    return out;
}

std::string team_suffix(std::string_view space) {
    if (space == "personal") return "";
    // E.g. "my team" gives " --team 'my team'".
    return " --team " + shell_quote(space);
}

std::string slug(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const Utf8Char c = next_char(text, at);
        const char32_t cp = c.code_point;
        const bool plain = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
        // One dash per character, not per byte, and runs are not merged: "né x" gives "n--x".
        out += plain ? static_cast<char>(cp) : '-';
        at += c.bytes.size();
    }
    return out;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string_view first_line(std::string_view text) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return text;
    std::string_view line = text.substr(0, end);
    // A CR before the LF is dropped, so CRLF text yields the same line as LF text.
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const Utf8Char c = next_char(text, at);
        at += c.bytes.size();
        const char32_t cp = c.code_point;
        // The CR is skipped and the following LF makes the single space.
        if (cp == '\r' && at < text.size() && text[at] == '\n') continue;  // CR LF is one break
        // Tabs and other controls are dropped rather than spaced: "a\r\nb\tc" becomes "a bc".
        if (cp == '\r' || cp == '\n' || cp == 0x85 || cp == 0x2028 || cp == 0x2029) out += ' ';
        else if (!is_control(cp)) out += c.bytes;
    }
    return out;
}

std::string shown_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const Utf8Char c = next_char(text, at);
        at += c.bytes.size();
        const char32_t cp = c.code_point;
        if (cp == 0xFFFD) {
            out += kReplacement;  // a raw C1 byte, too, is no longer one
        } else if (cp == '\n' || cp == '\t' || !is_control(cp)) {
            // Newline and tab are kept so multi-line output still lays out.
            out += c.bytes;
        } else if (cp < 0x20) {
            // C0 controls map onto the control pictures block: ESC (1B) becomes U+241B.
            append_utf8(out, 0x2400 + cp);
        } else if (cp == 0x7F) {
            append_utf8(out, 0x2421);
        } else {
            // A C1 control shows as the escape picture followed by its 7-bit form: 9B becomes
            // U+241B then "[" (9B minus 40 is 5B).
            append_utf8(out, 0x241B);
            out += static_cast<char>(cp - 0x40);
        }
    }
    return out;
}

std::string space_before(std::string_view text) {
    std::string out = " ";
    out += text;
    return out;
}

namespace {

// A locale whose character classes know all of Unicode; none when the system
// has none, and then only ASCII letters change case.
locale_t unicode_locale() {
    // Built once, thread-safely, on first use and kept for the process; the first name the system
    // accepts is used.
    static const locale_t locale = [] {
        for (const char* name : {"C.UTF-8", "en_US.UTF-8"})
            if (locale_t l = newlocale(LC_CTYPE_MASK, name, locale_t(0))) return l;
        return locale_t(0);
    }();
    return locale;
}

}  // namespace

std::string to_lower(std::string_view text) {
    const locale_t locale = unicode_locale();
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const Utf8Char c = next_char(text, at);
        at += c.bytes.size();
        if (c.code_point < 0x80) {
            const char b = c.bytes[0];
            // ASCII is lowered by hand, so it changes the same way with or without a locale.
            out += b >= 'A' && b <= 'Z' ? char(b - 'A' + 'a') : b;
        } else if (locale != locale_t(0) && c.code_point != 0xFFFD) {
            // U+FFFD here may stand for an ill-formed piece, so that case is left to the branch
            // below, which keeps the original bytes.
            append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(c.code_point), locale)));
        } else {
            out += c.bytes;  // ill-formed bytes stay as they are
        }
    }
    return out;
}

bool has_every_word(std::string_view text, std::string_view words) {
    for (std::size_t at = 0; at < words.size();) {
        const Utf8Char c = next_char(words, at);
        if (is_white_space(c.code_point)) {
            at += c.bytes.size();
            continue;
        }
        std::size_t end = at;
        while (end < words.size()) {
            const Utf8Char d = next_char(words, end);
            if (is_white_space(d.code_point)) break;
            end += d.bytes.size();
        }
        // Matching is of raw bytes, case-sensitive and not bound to word edges: "cat" is found in
        // "concatenate". Empty or all-space words match any text.
        if (text.find(words.substr(at, end - at)) == std::string_view::npos) return false;
        at = end;
    }
    return true;
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
    // from_chars takes a "-" but not a "+".
    const bool plus = text.starts_with('+');
    if (plus) text.remove_prefix(1);
    const std::size_t first_digit = !plus && text.starts_with('-') ? 1 : 0;
    // Rejects a sign with no digit after it and a second sign: "-", "+" and "+-5" all give none.
    if (text.size() <= first_digit || text[first_digit] < '0' || text[first_digit] > '9')
        return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Out of range or trailing text fails: "9223372036854775808" and "12a" both give none.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// Digits with an optional decimal point (digits on at least one side of it)
// and an optional exponent.
bool is_decimal_number(std::string_view s) {
    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    }
    // Digits are counted on both sides of the point, so ".5" and "5." pass but "." alone does not.
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < s.size() && is_digit(s[i])) ++i, ++exponent_digits;
        if (exponent_digits == 0) return false;
    }
    return i == s.size();
}

}  // namespace

std::optional<double> parse_f64(std::string_view text) {
    bool negative = false;
    if (text.starts_with('+') || text.starts_with('-')) {
        // Only one sign is taken, before the word or digits, so "-inf" gives negative infinity and
        // "+-1" fails.
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    double value = 0;
    if (equals_ignoring_ascii_case(text, "inf") || equals_ignoring_ascii_case(text, "infinity")) {
        value = std::numeric_limits<double>::infinity();
    } else if (equals_ignoring_ascii_case(text, "nan")) {
        value = std::numeric_limits<double>::quiet_NaN();
    } else if (is_decimal_number(text)) {
        // The syntax is checked above; strtod only converts (the C locale's "." is
        // the point), giving infinity for a value too large and zero for one too small.
        value = std::strtod(std::string(text).c_str(), nullptr);
    } else {
        return std::nullopt;
    }
    // Negating after conversion applies to NaN and zero too, so "-0" gives negative zero.
    return negative ? -value : value;
}

std::string decimal_text(double value) {
    // The longest such text, that of the smallest subnormal number, has
    // under 330 characters.
    char digits[400];
    // Fixed notation with the fewest digits that read back to the same value and no exponent: 1e21
    // gives "1000000000000000000000", 0.1 gives "0.1".
    const auto end = std::to_chars(std::begin(digits), std::end(digits), value, std::chars_format::fixed).ptr;
    return std::string(digits, end);
}

Version parse_version(std::string_view text) {
    std::uint64_t parts[3] = {0, 0, 0};
    std::size_t at = 0;
    for (auto& part : parts) {
        // After the last piece at is one past the end; e.g. "1.2" leaves at 4 in a 3-byte text,
        // and the third part stays 0.
        if (at > text.size()) break;  // fewer than three pieces
        // Each piece ends at the next ".", "-" or "+": "1.2.3-beta" reads 1, 2, 3, and "2-rc"
        // reads 2, then "rc" as 0.
        const std::size_t end = std::min(text.find_first_of(".-+", at), text.size());
        const std::string_view piece = text.substr(at, end - at);
        std::uint64_t value = 0;
        auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        // from_chars takes no sign, so only a piece of digits alone reads whole.
        if (ec == std::errc() && ptr == piece.data() + piece.size() && !piece.empty()) part = value;
        at = end + 1;
    }
    return {parts[0], parts[1], parts[2]};
}

}  // namespace util
