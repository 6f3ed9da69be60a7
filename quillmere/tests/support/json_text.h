#pragma once
// JSON written in a test: parsing a literal, and the member names of an object.

#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace testing_support {

// The JSON text parsed; a test failure naming the text, and null, when it is
// not JSON.
util::Json parse(std::string_view text);

// The member names of an object in their order.
std::vector<std::string> keys_of(const util::Json& object);

}  // namespace testing_support
