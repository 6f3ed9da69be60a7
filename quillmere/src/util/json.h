#pragma once
// The program's JSON type and the non-throwing readers every caller uses.
// nlohmann's own `at`, `value`, pointer lookups, `parse` and `dump` can throw;
// code outside this file reads JSON only through these helpers. The readers
// serve any of nlohmann's JSON types: quillmere's objects keep their keys in
// insertion order, the application's in ascending order.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace util {

using Json = nlohmann::ordered_json;

template <class J>
concept JsonType = nlohmann::detail::is_basic_json<J>::value;

// How deep arrays and objects may nest in JSON the program reads. Writing a
// value back recurses once per level, so deeper input could overflow the
// stack; nothing the program exchanges comes near this.
inline constexpr std::size_t max_json_depth = 512;

// How deep a value that the resident keeps may nest. Events and records nest
// a few levels; deeper input is refused where it comes in (nests_deeper), so
// that what is kept costs state.json little more than its own size.
inline constexpr std::size_t max_kept_depth = 64;

namespace json_detail {
// Whether the text may go to the parser: no NUL byte (the parser would stop
// there and take what came before as the whole text) and nesting no deeper
// than `max_depth`.
bool parsable_shape(std::string_view text, std::size_t max_depth);
}  // namespace json_detail

// Parses one JSON value (white space around it allowed); none when the text
// is not exactly one value, or nests deeper than `max_depth`. A `keep`
// callback (nlohmann's parse callback) leaves out the members it refuses:
// they are never built.
template <JsonType J = Json>
std::optional<J> parse_json(std::string_view text, typename J::parser_callback_t keep = nullptr,
                            std::size_t max_depth = max_json_depth) {
    if (!json_detail::parsable_shape(text, max_depth)) return std::nullopt;
    J value = J::parse(text.begin(), text.end(), std::move(keep), /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}
// The same, or the reader's description of what is wrong ("parse error at
// line 3, column 1: …").
std::expected<Json, std::string> parse_json_explained(std::string_view text);

// Appends the value's text to `out`, byte for byte as nlohmann's dump writes
// it (invalid UTF-8 inside strings becomes U+FFFD), without its per-byte
// escaping where a string needs none. Compact, or `indent` spaces per level
// (pretty) with the value already `depth` levels deep in its document.
void append_dump(std::string& out, const Json& value);
void append_dump_pretty(std::string& out, const Json& value, unsigned indent, unsigned depth);
// A JSON string of the text, appended as append_dump would write it.
void append_dump_text(std::string& out, std::string_view text);

// Compact serialisation; invalid UTF-8 inside strings becomes U+FFFD.
template <JsonType J>
std::string dump(const J& value) {
    if constexpr (std::is_same_v<J, Json>) {
        std::string out;
        append_dump(out, value);
        return out;
    } else {
        return value.dump(-1, ' ', false, J::error_handler_t::replace);
    }
}
// Two-space indented serialisation, no trailing line feed.
std::string dump_pretty(const Json& value);

// The member `key` of `value`, or null when `value` is not an object or lacks it.
template <JsonType J>
const J* field(const J& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

namespace json_detail {
// One reference token of a JSON Pointer decoded ("~1" is "/", "~0" is "~");
// none when it holds another "~" sequence.
std::optional<std::string> unescape_token(std::string_view token);
// An array index as a JSON Pointer writes it: digits, no leading zero.
std::optional<std::size_t> array_index(std::string_view token);
}  // namespace json_detail

// The value at a JSON Pointer ("/a/0/b"), or null when the pointer is
// malformed or names nothing.
template <JsonType J>
const J* pointer(const J& value, std::string_view json_pointer) {
    const J* at = &value;
    if (json_pointer.empty()) return at;
    if (json_pointer.front() != '/') return nullptr;
    std::string_view rest = json_pointer.substr(1);
    while (true) {
        const std::size_t slash = rest.find('/');
        const auto token = json_detail::unescape_token(rest.substr(0, slash));
        if (!token) return nullptr;
        if (at->is_object()) {
            at = field(*at, *token);
        } else if (at->is_array()) {
            const auto index = json_detail::array_index(*token);
            if (!index || *index >= at->size()) return nullptr;
            at = &(*at)[*index];
        } else {
            return nullptr;
        }
        if (at == nullptr) return nullptr;
        if (slash == std::string_view::npos) return at;
        rest = rest.substr(slash + 1);
    }
}

// The text of a string value; none for any other type.
template <JsonType J>
std::optional<std::string> as_str(const J* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->template get_ref<const std::string&>();
}

// A whole number that fits a signed 64-bit integer (integer or unsigned
// storage; never a float such as 1.0).
template <JsonType J>
std::optional<std::int64_t> as_i64(const J* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) {
        const auto u = value->template get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value->is_number_integer()) return value->template get<std::int64_t>();
    return std::nullopt;
}

// A whole number that is not negative and fits an unsigned 64-bit integer.
template <JsonType J>
std::optional<std::uint64_t> as_u64(const J* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) return value->template get<std::uint64_t>();
    if (value->is_number_integer()) {
        const auto i = value->template get<std::int64_t>();
        if (i < 0) return std::nullopt;
        return static_cast<std::uint64_t>(i);
    }
    return std::nullopt;
}

// A JSON boolean.
template <JsonType J>
std::optional<bool> as_bool(const J* value) {
    if (value == nullptr || !value->is_boolean()) return std::nullopt;
    return value->template get<bool>();
}

// True when the value exists and is an object.
template <JsonType J>
bool is_object(const J* value) {
    return value != nullptr && value->is_object();
}

// The field's text when it is a JSON string, else the empty text.
template <JsonType J>
std::string json_str(const J& value, std::string_view key) {
    return as_str(field(value, key)).value_or(std::string());
}

// The field as a signed 64-bit whole number, else the fallback.
template <JsonType J>
std::int64_t json_i64(const J& value, std::string_view key, std::int64_t fallback = 0) {
    return as_i64(field(value, key)).value_or(fallback);
}

// True only when the field is exactly the JSON value true.
template <JsonType J>
bool json_true(const J& value, std::string_view key) {
    return as_bool(field(value, key)).value_or(false);
}

// True when the field exists and is not null.
template <JsonType J>
bool json_set(const J& value, std::string_view key) {
    const J* found = field(value, key);
    return found != nullptr && !found->is_null();
}

// Whether arrays and objects nest more than `levels` deep in the value: a
// scalar nests 0 levels, [] and {"a": 1} one, [[1]] two.
bool nests_deeper(const Json& value, std::size_t levels);

// Equality that tells numbers by kind (1 and 1.0 differ; a whole number
// stored signed or unsigned is the same number), ignores the order of object
// members and keeps the order of array elements.
bool strict_equal(const Json& a, const Json& b);

// Sets `key` on an object in place: an existing key keeps its position and
// takes the new value, a missing one is added at the end.
void set_key(Json& object, std::string_view key, Json value);

}  // namespace util
