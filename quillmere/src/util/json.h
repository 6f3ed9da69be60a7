#pragma once
// The one JSON type and the non-throwing readers every caller uses.
// nlohmann's own `at`, `value`, pointer lookups, `parse` and `dump` can throw;
// code outside this file reads JSON only through these helpers.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace util {

using Json = nlohmann::ordered_json;

// Parses one JSON value (white space around it allowed); none when the text
// is not exactly one value.
std::optional<Json> parse_json(std::string_view text);
// The same, or the reader's description of what is wrong ("parse error at
// line 3, column 1: …").
std::expected<Json, std::string> parse_json_explained(std::string_view text);

// Compact serialisation; invalid UTF-8 inside strings becomes U+FFFD.
std::string dump(const Json& value);
// Two-space indented serialisation, no trailing line feed.
std::string dump_pretty(const Json& value);

// The member `key` of `value`, or null when `value` is not an object or lacks it.
const Json* field(const Json& value, std::string_view key);
// The value at a JSON Pointer ("/a/0/b"), or null when the pointer is
// malformed or names nothing.
const Json* pointer(const Json& value, std::string_view json_pointer);

// The text of a string value; none for any other type.
std::optional<std::string> as_str(const Json* value);
// A whole number that fits a signed 64-bit integer (integer or unsigned
// storage; never a float such as 1.0).
std::optional<std::int64_t> as_i64(const Json* value);
// A whole number that is not negative and fits an unsigned 64-bit integer.
std::optional<std::uint64_t> as_u64(const Json* value);
// A JSON boolean.
std::optional<bool> as_bool(const Json* value);
// True when the value exists and is an object.
bool is_object(const Json* value);

// The field's text when it is a JSON string, else the empty text.
std::string json_str(const Json& value, std::string_view key);
// The field as a signed 64-bit whole number, else the fallback.
std::int64_t json_i64(const Json& value, std::string_view key, std::int64_t fallback = 0);
// True only when the field is exactly the JSON value true.
bool json_true(const Json& value, std::string_view key);
// True when the field exists and is not null.
bool json_set(const Json& value, std::string_view key);

// Equality that tells numbers by kind (1 and 1.0 differ; a whole number
// stored signed or unsigned is the same number), ignores the order of object
// members and keeps the order of array elements.
bool strict_equal(const Json& a, const Json& b);

// Sets `key` on an object in place: an existing key keeps its position and
// takes the new value, a missing one is added at the end.
void set_key(Json& object, std::string_view key, Json value);

}  // namespace util
