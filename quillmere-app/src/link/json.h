#pragma once
// The application's JSON type: objects keep their keys in ascending order,
// so everything the application writes has its keys sorted. It is read
// through util's non-throwing readers.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/json.h"

namespace quillmere_app {

using Json = nlohmann::json;

// One JSON value parsed from the text; none when it is not exactly one value.
inline std::optional<Json> parse_json(std::string_view text) { return util::parse_json<Json>(text); }

}  // namespace quillmere_app
