#pragma once
// Reading fields of JSON records and the newest-first order of record lists.
// Field texts are read with json_str (util/json.h).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "util/json.h"

namespace util {

// A lookup of one key, fixed in advance: the field's value when the value is
// an object holding the key, else null.
struct FieldOf {
    std::string key;
    const Json* operator()(const Json& value) const { return field(value, key); }
};
FieldOf field_of(std::string_view key);

// A copy of the value, or null when there is none.
Json copy_or_null(const Json* value);
// The text as a JSON string, or null when there is none.
Json text_or_null(const std::optional<std::string>& text);
// A copy of the field's value; null when the value is not an object or lacks
// the key.
Json field_or_null(const Json& value, std::string_view key);
// A copy of the value at a JSON Pointer; null when the pointer names nothing.
Json pointer_or_null(const Json& value, std::string_view json_pointer);

// A field as words for a person: a string as it is, any other value as its
// JSON text (42 reads "42"); none when the key is missing, the value is not
// an object, or the text is empty or exactly "null".
std::optional<std::string> field_text(const Json& value, std::string_view key);

// Stable sorts, largest time first, in place. The time is the field read as a
// signed 64-bit whole number; anything else (missing, a string, 1.0) counts as 0.
void newest_first_by_created_at(std::vector<Json>& records);
void newest_first_by_at(std::vector<Json>& records);
// The same for a JSON array; any other value is left as it is.
void newest_first_by_created_at(Json& records);
void newest_first_by_at(Json& records);

// The texts of `set` that `list` does not hold, each once, in the set's order.
std::vector<std::string> missing_from(const std::unordered_set<std::string>& set,
                                      const std::vector<std::string>& list);

// [a, b]
Json pair_json(std::uint64_t a, std::uint64_t b);

// The Claude Code configuration folder of a session: its "configDir" text as
// it is, else HOME (or ".") joined with ".claude".
std::filesystem::path claude_config_dir(const Json& resume_info);

}  // namespace util
