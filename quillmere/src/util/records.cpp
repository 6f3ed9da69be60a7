/*
 * Small helpers over JSON records: null-filling copies of fields, field text for display, and
 * stable newest-first sorts keyed on a whole-number time field. The JSON overloads of the sorts
 * unwrap an array and hand it to the vector ones; any other value passes through untouched.
 */
#include "util/records.h"

#include <algorithm>

#include "util/env.h"

namespace util {

namespace {

// Stable, so records with equal times keep their order, including all those lacking the field,
// which count as 0; e.g. times 5, missing, 9 become 9, 5, missing.
void newest_first_by(std::vector<Json>& records, std::string_view key) {
    // The time is read afresh at each comparison; the lists are short.
    auto time = [key](const Json& record) { return as_i64(field(record, key)).value_or(0); };
    std::stable_sort(records.begin(), records.end(),
                     [&](const Json& a, const Json& b) { return time(a) > time(b); });
}

void newest_first_by(Json& records, std::string_view key) {
    if (records.is_array()) newest_first_by(records.get_ref<Json::array_t&>(), key);
}

}  // namespace

FieldOf field_of(std::string_view key) { return FieldOf{std::string(key)}; }

Json copy_or_null(const Json* value) { return value != nullptr ? *value : Json(); }

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

Json field_or_null(const Json& value, std::string_view key) { return copy_or_null(field(value, key)); }

Json pointer_or_null(const Json& value, std::string_view json_pointer) {
    return copy_or_null(pointer(value, json_pointer));
}

std::optional<std::string> field_text(const Json& value, std::string_view key) {
    const Json* found = field(value, key);
    if (!found) return std::nullopt;
    std::string text = found->is_string() ? found->get<std::string>() : dump(*found);
    // Catches both a JSON null, whose dump is "null", and a string holding exactly "null".
    if (text.empty() || text == "null") return std::nullopt;
    return text;
}

void newest_first_by_created_at(std::vector<Json>& records) { newest_first_by(records, "createdAt"); }
void newest_first_by_at(std::vector<Json>& records) { newest_first_by(records, "at"); }
void newest_first_by_created_at(Json& records) { newest_first_by(records, "createdAt"); }
void newest_first_by_at(Json& records) { newest_first_by(records, "at"); }

std::vector<std::string> missing_from(const std::unordered_set<std::string>& set,
                                      const std::vector<std::string>& list) {
    std::vector<std::string> missing;
    // Walks the unordered set, so the result follows the set's unspecified order; each member
    // costs one linear scan of the list.
    for (const auto& text : set)
        if (std::find(list.begin(), list.end(), text) == list.end()) missing.push_back(text);
    return missing;
}

Json pair_json(std::uint64_t a, std::uint64_t b) { return Json::array({a, b}); }

std::filesystem::path claude_config_dir(const Json& resume_info) {
    if (auto dir = as_str(field(resume_info, "configDir"))) return *dir;
    // An unset HOME gives "./.claude", relative to the working directory.
    return std::filesystem::path(env_var("HOME").value_or(".")) / ".claude";
}

}  // namespace util
