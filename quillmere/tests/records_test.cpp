/*
 * Tests the JSON record helpers. They sort records newest first by "createdAt" or "at", look up
 * fields and read them as text, collect, match and remove records by string id, and compute a set
 * difference and a number pair. They also find the Claude config folder from a record and HOME.
 * Each test feeds in malformed entries alongside good ones to pin down how those are treated.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "resident/state/records.h"
#include "support/json_text.h"
#include "support/scoped_env.h"
#include "util/records.h"

using testing_support::ScopedEnv;
using testing_support::parse;
using util::Json;

namespace {

std::vector<Json> list_of(const char* text) {
    // The text must parse to an array; its elements are copied into a vector.
    const Json array = parse(text);
    return std::vector<Json>(array.begin(), array.end());
}

// The "tag" of each record, in order.
std::string tags(const std::vector<Json>& records) {
    std::string out;
    // A non-object or tagless entry adds "" and its trailing space, which shows up as a double
    // space in the expected strings.
    for (const auto& r : records) out += util::json_str(r, "tag") + " ";
    return out;
}

TEST(Records, NewestFirstByCreatedAt) {
    auto list = list_of(R"([
        {"tag":"five","createdAt":5},
        {"tag":"missing"},
        {"tag":"nine-a","createdAt":9},
        {"tag":"string","createdAt":"9"},
        {"tag":"minus","createdAt":-3},
        {"tag":"nine-b","createdAt":9},
        {"tag":"float","createdAt":1.0},
        {"tag":"huge","createdAt":9223372036854775808},
        {"tag":"max","createdAt":9223372036854775807},
        "not a record"
    ])");
    util::newest_first_by_created_at(list);
    // Entries without an in-range integer createdAt (missing, string, float 1.0, a value past
    // int64, a non-record) sort as if 0, between five and minus, and keep their order. The two
    // nines also keep their input order.
    EXPECT_EQ(tags(list), "max nine-a nine-b five missing string float huge  minus ");
}

TEST(Records, NewestFirstByAtOnJsonArray) {
    auto history = parse(R"([{"tag":"a","at":1},{"tag":"b","createdAt":50},{"tag":"c","at":3}])");
    util::newest_first_by_at(history);
    // Only "at" counts here: b has createdAt 50 but no "at", so it comes last.
    EXPECT_EQ(tags(std::vector<Json>(history.begin(), history.end())), "c a b ");
    Json not_list = parse(R"({"at":1})");
    util::newest_first_by_at(not_list);
    // A JSON value that is not an array is left unchanged.
    EXPECT_EQ(not_list, parse(R"({"at":1})"));
}

TEST(Records, FieldOf) {
    // The returned function gives a pointer into the record, or nullptr when the key is absent or
    // the value is not an object.
    const auto id_of = util::field_of("id");
    const Json record = parse(R"({"id":7})");
    ASSERT_NE(id_of(record), nullptr);
    EXPECT_EQ(*id_of(record), Json(7));
    EXPECT_EQ(id_of(parse(R"({"other":1})")), nullptr);
    EXPECT_EQ(id_of(parse(R"(["id"])")), nullptr);
    EXPECT_EQ(util::json_str(record, "id"), "");  // a number is not a text
}

TEST(Records, IdsOfRecords) {
    auto list = list_of(R"([{"id":"a"},{"id":7},{"x":1},{"id":"b"},{"id":""},"text",{"id":"a"}])");
    EXPECT_EQ(resident::collect_ids(list),
              (std::vector<std::string>{"a", "", "", "b", "", "", "a"}));
    EXPECT_TRUE(resident::id_in({"x", "b"}, parse(R"({"id":"b"})")));
    EXPECT_FALSE(resident::id_in({"x", "b"}, parse(R"({"id":"a"})")));
    // A record without an id reads as "", so it matches an id set containing "".
    EXPECT_TRUE(resident::id_in({""}, parse(R"({"no":"id"})")));

    auto without_a = list;
    resident::remove_by_id(without_a, "a");
    // Both records with id "a" are removed, not just the first.
    EXPECT_EQ(resident::collect_ids(without_a), (std::vector<std::string>{"", "", "b", "", ""}));
    // Removing "" drops every entry whose id reads as "": the 7, the id-less record, the empty id
    // and the plain text.
    resident::remove_by_id(list, "");
    EXPECT_EQ(resident::collect_ids(list), (std::vector<std::string>{"a", "b", "a"}));

    auto array = parse(R"([{"id":"a"},{"id":"b"}])");
    resident::remove_by_id(array, "a");
    EXPECT_EQ(resident::collect_ids(array), std::vector<std::string>{"b"});
}

TEST(Records, MissingFromAndPair) {
    auto missing = util::missing_from({"a", "b", "c"}, {"b", "x"});
    // The result's order is not relied upon, hence the sort.
    std::sort(missing.begin(), missing.end());
    EXPECT_EQ(missing, (std::vector<std::string>{"a", "c"}));
    EXPECT_TRUE(util::missing_from({}, {"a"}).empty());
    // The second number keeps its full unsigned 64-bit value.
    EXPECT_EQ(util::dump(util::pair_json(3, UINT64_MAX)), "[3,18446744073709551615]");
}

TEST(Records, ClaudeConfigDir) {
    ScopedEnv home("HOME", "/home/ann");
    // A string configDir is used as is, even when empty; a non-string or absent one falls back to
    // HOME plus "/.claude".
    EXPECT_EQ(util::claude_config_dir(parse(R"({"configDir":"/cfg"})")), "/cfg");
    EXPECT_EQ(util::claude_config_dir(parse(R"({"configDir":""})")), "");
    EXPECT_EQ(util::claude_config_dir(parse(R"({"configDir":3})")), "/home/ann/.claude");
    EXPECT_EQ(util::claude_config_dir(Json()), "/home/ann/.claude");
    ScopedEnv no_home("HOME", std::nullopt);
    // With HOME unset, the fallback is relative to the current folder.
    EXPECT_EQ(util::claude_config_dir(Json::object()), "./.claude");
}

}  // namespace

namespace {

TEST(Records, FieldText) {
    const util::Json subject = *util::parse_json(
        R"({"s":"main","n":42,"f":1.5,"b":false,"o":{"k":1},"null":null,"snull":"null","e":""})");
    struct Case { std::string key; std::optional<std::string> text; };
    const Case cases[] = {
        {"s", "main"}, {"n", "42"}, {"f", "1.5"}, {"b", "false"}, {"o", R"({"k":1})"},
        {"null", std::nullopt}, {"snull", std::nullopt}, {"e", std::nullopt}, {"missing", std::nullopt},
    };
    // Strings come back as is and other values as compact JSON, while null, the string "null", ""
    // and a missing key give nothing.
    for (const auto& c : cases) EXPECT_EQ(util::field_text(subject, c.key), c.text) << c.key;
    // An array is not searched by index, so "0" finds nothing.
    EXPECT_EQ(util::field_text(util::Json::array({1}), "0"), std::nullopt);
}

}  // namespace
