/*
 * parse records a non-fatal gtest failure on bad text and returns a default Json. keys_of lists an
 * object's member names in iteration order.
 */
#include "support/json_text.h"

#include <gtest/gtest.h>

namespace testing_support {

util::Json parse(std::string_view text) {
    auto value = util::parse_json(text);
    EXPECT_TRUE(value) << text;
    return value.value_or(util::Json());
}

std::vector<std::string> keys_of(const util::Json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

}  // namespace testing_support
