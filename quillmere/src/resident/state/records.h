#pragma once
// Lists of records by their "id" text (the empty text for a record without one).

#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace resident {

// Each record's "id" text, in order.
std::vector<std::string> collect_ids(const std::vector<util::Json>& records);
// The same for a JSON array; no ids for any other value.
std::vector<std::string> collect_ids(const util::Json& records);
// Whether the record's "id" text is one of `ids`.
bool id_in(const std::vector<std::string>& ids, const util::Json& record);
// Removes every record whose "id" text equals `id`; the rest keep their order.
void remove_by_id(std::vector<util::Json>& records, std::string_view id);
// The same for a JSON array; any other value is left as it is.
void remove_by_id(util::Json& records, std::string_view id);

}  // namespace resident
