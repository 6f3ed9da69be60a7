/*
 * Implements the JSON helpers declared in the header: parsing that can explain a failure, writing
 * values as text, and comparison. Parsing tries the quick parse_json first, and only after it
 * fails does the extra work of finding out why. Writing walks the value itself. It emits objects,
 * arrays, whole numbers, literals and plain strings directly, and hands escaped strings, floats
 * and binary values to nlohmann's serializer with the same replace handler, so the output matches
 * nlohmann's dump. The `indent`/`at` pair passes through every writer: a negative indent means
 * compact, otherwise `at` is the number of spaces before the current value's line.
 */
#include "util/json.h"

#include <charconv>
#include <iterator>

#include <fmt/format.h>

namespace util {

namespace {

// Accepts every event and keeps the description of the first syntax error.
struct ErrorOnlySax : nlohmann::json_sax<Json> {
    // Set only by parse_error; empty when the SAX pass reported no syntax error.
    std::string error;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    // Returning false stops the SAX pass at the first error, so `error` keeps that one
    // description.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        error = ex.what();
        return false;
    }
};

}  // namespace

std::expected<Json, std::string> parse_json_explained(std::string_view text) {
    // The common case costs one parse; the diagnosis below runs only after it fails.
    if (auto value = parse_json<Json>(text)) return std::move(*value);
    // parsable_shape refuses both a NUL byte and deep nesting without saying which, so the NUL
    // test comes first to give each refusal its own wording.
    if (text.find('\0') != std::string_view::npos) return std::unexpected("a NUL byte in the text");
    if (!json_detail::parsable_shape(text, max_json_depth))
        return std::unexpected(fmt::format("nested deeper than {} levels", max_json_depth));
    ErrorOnlySax sax;
    Json::sax_parse(text.begin(), text.end(), &sax);
    // Fallback text for when the SAX pass records no error.
    std::string reason = sax.error.empty() ? "not one JSON value" : sax.error;
    // "[json.exception.parse_error.101] parse error at …": the bracketed id is for programmers.
    if (reason.starts_with("[json.exception.")) {
        if (auto end = reason.find("] "); end != std::string::npos) reason.erase(0, end + 2);
    }
    return std::unexpected(std::move(reason));
}

namespace {

// Text that goes between the quotes as it is: printable ASCII but the quote
// and the backslash.
bool needs_no_escape(std::string_view text) {
    // `&=` checks every byte without stopping early; any control byte, quote, backslash or byte of
    // 0x80 and up (every non-ASCII UTF-8 byte) sends the whole string to nlohmann.
    bool plain = true;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        plain &= byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\';
    }
    return plain;
}

// nlohmann's own writer, for what it alone spells: escapes, the repair of
// invalid UTF-8, floating-point numbers, binary values.
void append_by_nlohmann(std::string& out, const Json& value, int indent = -1, unsigned at = 0) {
    // Writes straight into `out` through nlohmann's string adapter; replace turns invalid UTF-8
    // into U+FFFD instead of throwing.
    nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                              Json::error_handler_t::replace);
    // A negative indent selects compact output; with ensure_ascii off, non-ASCII UTF-8 is kept as
    // it is.
    writer.dump(value, /*pretty_print=*/indent >= 0, /*ensure_ascii=*/false, indent >= 0 ? indent : 0, at);
}


template <class Number>
void append_number(std::string& out, Number number) {
    // 24 bytes hold the longest 64-bit integer text, 20 characters (-9223372036854775808 or
    // 18446744073709551615), so to_chars cannot run out of room.
    char digits[24];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), number).ptr;
    out.append(digits, end);
}

// The items of an object or array between their brackets, each written by
// `append_item(item, spaces before its line)`. `indent` < 0: compact.
template <class Items, class AppendItem>
void append_items(std::string& out, const Items& items, char open, char close, int indent, unsigned at,
                  AppendItem append_item) {
    out += open;
    // An empty container is written as "{}" or "[]" even when pretty, with no line break between
    // the brackets.
    if (items.empty()) {
        out += close;
        return;
    }
    const bool pretty = indent >= 0;
    // Example: indent 2 and at 4 give inner 6. Each item starts a new line after 6 spaces, and the
    // closing bracket goes on its own line after 4 spaces. Compact output uses 0, so the append
    // below adds nothing.
    const unsigned inner = pretty ? at + static_cast<unsigned>(indent) : 0;
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ',';
        first = false;
        if (pretty) out += '\n';
        out.append(inner, ' ');
        append_item(item, inner);
    }
    if (pretty) {
        out += '\n';
        out.append(at, ' ');
    }
    out += close;
}

// `indent` < 0: compact. `at`: the spaces before the value's line.
void append_value(std::string& out, const Json& value, int indent, unsigned at) {
    switch (value.type()) {
    case Json::value_t::object:
        append_items(out, value.get_ref<const Json::object_t&>(), '{', '}', indent, at,
                     [&](const auto& member, unsigned inner) {
                         // Keys go through the same string writer as string values, so a key that
                         // needs no escape is copied directly.
                         append_dump_text(out, member.first);
                         // Pretty output puts one blank after the colon, as nlohmann's dump does.
                         out += indent >= 0 ? ": " : ":";
                         append_value(out, member.second, indent, inner);
                     });
        return;
    case Json::value_t::array:
        append_items(out, value.get_ref<const Json::array_t&>(), '[', ']', indent, at,
                     [&](const Json& element, unsigned inner) { append_value(out, element, indent, inner); });
        return;
    case Json::value_t::string:
        append_dump_text(out, value.get_ref<const std::string&>());
        return;
    case Json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        return;
    case Json::value_t::null:
        out += "null";
        return;
    case Json::value_t::number_integer:
        append_number(out, value.get<std::int64_t>());
        return;
    case Json::value_t::number_unsigned:
        append_number(out, value.get<std::uint64_t>());
        return;
    // Floats, binary values and any other remaining type are spelled by nlohmann.
    default:
        append_by_nlohmann(out, value, indent, at);
        return;
    }
}

}  // namespace

void append_dump_text(std::string& out, std::string_view text) {
    if (!needs_no_escape(text)) {
        // Wrapping the text in a Json string lets nlohmann escape it and replace invalid UTF-8.
        append_by_nlohmann(out, Json(text));
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

void append_dump(std::string& out, const Json& value) { append_value(out, value, -1, 0); }

void append_dump_pretty(std::string& out, const Json& value, unsigned indent, unsigned depth) {
    // The value's own lines begin after indent × depth spaces; for example, indent 2 at depth 3
    // gives 6.
    append_value(out, value, static_cast<int>(indent), indent * depth);
}

std::string dump_pretty(const Json& value) {
    std::string out;
    append_dump_pretty(out, value, 2, 0);
    return out;
}

namespace json_detail {

bool parsable_shape(std::string_view text, std::size_t max_depth) {
    // This pass only bounds nesting and finds NUL bytes; it checks no syntax and leaves that to
    // the parser.
    if (text.find('\0') != std::string_view::npos) return false;
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;  // the escaped character cannot end the string
            else if (c == '"') in_string = false;
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                // Example: with max_depth 512, the 513th unclosed bracket refuses the text before
                // the parser ever nests that deep.
                if (++depth > max_depth) return false;
                break;
            case ']':
            case '}':
                // A closer with nothing open leaves depth at 0; the parser refuses such text
                // afterwards.
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return true;
}

std::optional<std::string> unescape_token(std::string_view token) {
    std::string out;
    out.reserve(token.size());
    for (std::size_t i = 0; i < token.size(); ++i) {
        // Decoding is one left-to-right pass, so "~01" decodes to "~1", not "/".
        if (token[i] != '~') {
            out += token[i];
            continue;
        }
        // A "~" as the last character has nothing to escape.
        if (i + 1 >= token.size()) return std::nullopt;
        char next = token[++i];
        if (next == '0') out += '~';
        else if (next == '1') out += '/';
        else return std::nullopt;
    }
    return out;
}

std::optional<std::size_t> array_index(std::string_view token) {
    // At most 18 digits keeps n below 10^18, so the arithmetic below cannot wrap a 64-bit size_t;
    // longer indexes are refused, not clamped.
    if (token.empty() || token.size() > 18) return std::nullopt;
    // "0" is accepted, "01" is not.
    if (token.size() > 1 && token[0] == '0') return std::nullopt;
    std::size_t n = 0;
    for (char c : token) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n;
}

}  // namespace json_detail

bool nests_deeper(const Json& value, std::size_t levels) {
    if (!value.is_structured()) return false;
    // A structured value with levels 0 already nests one level too many: [] with 0 is true, and
    // [[1]] with 1 is true through its inner array.
    if (levels == 0) return true;
    // Iterating an object yields its member values, so keys play no part.
    for (const Json& element : value) {
        if (nests_deeper(element, levels - 1)) return true;
    }
    return false;
}

bool strict_equal(const Json& a, const Json& b) {
    // is_number_integer holds for both signed and unsigned storage, so 1 and 1u are the same kind
    // while 1.0 is not.
    const bool a_whole = a.is_number_integer();  // signed or unsigned storage
    const bool b_whole = b.is_number_integer();
    if (a_whole || b_whole) {
        // A whole number against anything else, a float included, is unequal, though nlohmann's ==
        // would call 1 and 1.0 equal.
        if (!(a_whole && b_whole)) return false;
        return a == b;  // both whole: nlohmann compares signed and unsigned by value
    }
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        // Equal sizes plus every key of `a` found in `b` give the same key set; looking each key
        // up by name makes member order irrelevant.
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            const Json* other = field(b, it.key());
            if (other == nullptr || !strict_equal(it.value(), *other)) return false;
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!strict_equal(a[i], b[i])) return false;
        return true;
    }
    // What is left are scalars of the same type (strings, booleans, null, floats, binary),
    // compared with nlohmann's ==.
    return a == b;
}

void set_key(Json& object, std::string_view key, Json value) {
    // Any non-object, null included, is replaced by an empty object first, and its old value is
    // lost.
    if (!object.is_object()) object = Json::object();
    auto it = object.find(key);
    // Assigning through the found iterator keeps the member where it was; operator[] on the
    // ordered object appends a new key at the end.
    if (it != object.end()) *it = std::move(value);
    else object[std::string(key)] = std::move(value);
}

}  // namespace util
