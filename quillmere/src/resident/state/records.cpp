/*
 * Finds and removes records in a list by their "id" text. The JSON overloads act only on arrays
 * and hand the array's element vector to the vector versions.
 */
#include "resident/state/records.h"

#include <algorithm>

namespace resident {

std::vector<std::string> collect_ids(const std::vector<util::Json>& records) {
    std::vector<std::string> ids;
    ids.reserve(records.size());
    // A record without an id yields the empty text, so several such records share the id "".
    for (const auto& record : records) ids.push_back(util::json_str(record, "id"));
    return ids;
}

std::vector<std::string> collect_ids(const util::Json& records) {
    if (!records.is_array()) return {};
    // A JSON array's elements are a vector of Json, so the vector overload reads them in place.
    return collect_ids(records.get_ref<const util::Json::array_t&>());
}

bool id_in(const std::vector<std::string>& ids, const util::Json& record) {
    return std::find(ids.begin(), ids.end(), util::json_str(record, "id")) != ids.end();
}

void remove_by_id(std::vector<util::Json>& records, std::string_view id) {
    // Every match goes, not only the first; removing "" removes each record without an id.
    std::erase_if(records, [id](const util::Json& record) { return util::json_str(record, "id") == id; });
}

void remove_by_id(util::Json& records, std::string_view id) {
    if (records.is_array()) remove_by_id(records.get_ref<util::Json::array_t&>(), id);
}

}  // namespace resident
