/*
 * Pins down the util JSON layer built on nlohmann::json. Parsing is strict: it refuses trailing
 * text, embedded NUL bytes and nesting past util::max_json_depth. The writer must match nlohmann's
 * serializer byte for byte in compact, pretty and nested-pretty forms. Further tests cover pointer
 * lookups, typed readers that fall back instead of throwing, a strict equality and key setting
 * that keeps key order. parse_json and parse_json_explained face the same inputs so that the two
 * parsers agree, and the explained one must also say what went wrong.
 */
#include <gtest/gtest.h>

#include <limits>

#include "util/json.h"

using util::Json;

// Blanks around the value are allowed, but any other text after it, an empty input or a cut-off
// value is refused.
TEST(Json, ParseRefusesTrailingTextAndAcceptsSurroundingBlanks) {
    EXPECT_FALSE(util::parse_json("{} x"));
    EXPECT_FALSE(util::parse_json(""));
    EXPECT_FALSE(util::parse_json("{\"a\":"));
    auto v = util::parse_json(" \n 42 \r\n");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, Json(42));
}

TEST(Json, ParseRefusesTextPastItsValueAndDeepNesting) {
    using namespace std::string_literals;
    // Builds depth opening brackets followed by as many closing ones.
    const auto nested = [](std::size_t depth, char open, char close) {
        return std::string(depth, open) + std::string(depth, close);
    };
    struct Case {
        std::string text;
        bool parses;
    };
    // The s suffix keeps the embedded NUL bytes in each string, so a NUL after the value, alone or
    // followed by text, and a NUL inside a string must all be refused.
    const Case cases[] = {
        {"{\"op\":\"hello\"}\0junk"s, false},
        {"{\"op\":\"hello\"}\0"s, false},
        {"\"a\0b\""s, false},
        {nested(util::max_json_depth, '[', ']'), true},
        {nested(util::max_json_depth + 1, '[', ']'), false},
        {"{\"id\":" + nested(70000, '[', ']') + "}", false},
        // Brackets inside strings, escaped quotes included, are not nesting.
        {"[\"" + std::string(2000, '[') + "\\\"{\"]", true},
    };
    // Exactly max_json_depth levels parse and one more is refused, even when the 70000 levels sit
    // under an object key; both parsers must give the same answer.
    for (const auto& c : cases) {
        EXPECT_EQ(util::parse_json(c.text).has_value(), c.parses) << c.text.substr(0, 40);
        EXPECT_EQ(util::parse_json_explained(c.text).has_value(), c.parses) << c.text.substr(0, 40);
    }
    // The explained error names the limit, 512 levels.
    EXPECT_EQ(util::parse_json_explained(nested(70000, '{', '}')).error(), "nested deeper than 512 levels");
}

TEST(Json, NestsDeeperCountsArraysAndObjects) {
    struct Case {
        const char* text;
        std::size_t levels;
        bool deeper;
    };
    // nests_deeper(v, levels) is true when arrays and objects nest more than levels deep; a scalar
    // has depth 0 and [] has depth 1. In the mixed case the deepest branch runs outer array,
    // [[...]], [{...}], the object, then [2]: five levels, so it is deeper than 4 but not deeper
    // than 5.
    const Case cases[] = {
        {"5", 0, false},
        {"[]", 0, true},
        {"[]", 1, false},
        {R"({"a":{"b":1}})", 1, true},
        {R"({"a":{"b":1}})", 2, false},
        // The deepest branch counts, wherever it lies.
        {R"([1,{"x":[]},[[{"y":[2]}]]])", 4, true},
        {R"([1,{"x":[]},[[{"y":[2]}]]])", 5, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::nests_deeper(*util::parse_json(c.text), c.levels), c.deeper) << c.text << " " << c.levels;
    }
}

TEST(Json, DumpReplacesInvalidUtf8) {
    Json v = Json::object();
    v["k"] = std::string("a\xff") + "b";
    // The expected text is split into two literals because the hex escape would otherwise swallow
    // the b; the bad byte is replaced, not dropped.
    EXPECT_EQ(util::dump(v), "{\"k\":\"a\xEF\xBF\xBD" "b\"}");
}

// The program's own writer must spell every value as nlohmann's writer does:
// state.json and every line on the wire are read back by other programs.
TEST(Json, DumpWritesWhatNlohmannWrites) {
    using namespace std::string_literals;
    // Covers the int64 minimum and uint64 maximum, negative zero, NaN, 1e300, control characters,
    // non-ASCII text, a cut multibyte sequence, an embedded NUL, binary data and documents whose
    // keys are not in sorted order.
    const Json values[] = {
        Json(nullptr), Json(true), Json(false), Json(0), Json(-9'223'372'036'854'775'807LL - 1),
        Json(18'446'744'073'709'551'615ULL), Json(1.5), Json(-0.0), Json(1e300), Json(0.1),
        Json(std::numeric_limits<double>::quiet_NaN()), Json(""), Json("plain text / with slash ~"),
        Json("quote \" backslash \\ tab \t newline \n cr \r bell \x07 del \x7f unit \x1f"),
        Json("ünïcode — ✓ 😀"), Json("invalid \xff byte \xe2\x82 cut"), Json("nul \0 inside"s),
        Json::object(), Json::array(), Json{{"bytes", Json::binary({1, 2, 255})}},
        *util::parse_json(R"({"a": {}, "b": [], "c": [[], {}], "k\"ey": {"n\u00e9": [1, "x", null, 2.25]}})"),
        *util::parse_json(R"([[[1, [2, {"deep": [true]}]]], {"z": 1, "a": 2}])"),
    };
    for (const Json& value : values) {
        // The reference output comes from nlohmann's own dump with the choices the program's
        // writer must make: no ASCII escaping, and invalid UTF-8 replaced.
        const std::string compact = value.dump(-1, ' ', false, Json::error_handler_t::replace);
        const std::string pretty = value.dump(2, ' ', false, Json::error_handler_t::replace);
        EXPECT_EQ(util::dump(value), compact);
        EXPECT_EQ(util::dump_pretty(value), pretty);
        // Inside an indented document: three levels of four spaces already open.
        std::string nested;
        // append_dump_pretty with step 4 at level 3 must equal the serializer started at indent
        // 12, since 3 levels of 4 spaces are 12.
        util::append_dump_pretty(nested, value, 4, 3);
        std::string expected;
        nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char, std::string>(expected), ' ',
                                                  Json::error_handler_t::replace);
        writer.dump(value, /*pretty_print=*/true, /*ensure_ascii=*/false, 4, 12);
        EXPECT_EQ(nested, expected);
        // For a string, append_dump_text alone must give the same quoted, escaped form as the
        // compact dump.
        if (value.is_string()) {
            std::string text;
            util::append_dump_text(text, value.get<std::string>());
            EXPECT_EQ(text, compact);
        }
    }
}

TEST(Json, PointerLookups) {
    auto v = *util::parse_json(R"({"a":[{"b~/c":1}],"s":"x"})");
    // Pointers use the JSON Pointer escapes, ~0 for ~ and ~1 for /, so /a/0/b~0~1c names the key
    // b~/c.
    ASSERT_NE(util::pointer(v, "/a/0/b~0~1c"), nullptr);
    EXPECT_EQ(*util::pointer(v, "/a/0/b~0~1c"), Json(1));
    // Failed lookups give nullptr: an index past the end, an index with a leading zero, an index
    // into a string, a pointer without its leading slash and an unknown escape.
    EXPECT_EQ(util::pointer(v, "/a/1"), nullptr);
    EXPECT_EQ(util::pointer(v, "/a/01"), nullptr);
    EXPECT_EQ(util::pointer(v, "/s/0"), nullptr);
    EXPECT_EQ(util::pointer(v, "a"), nullptr);
    EXPECT_EQ(util::pointer(v, "/a/0/b~2"), nullptr);
    // The empty pointer names the whole document, so the result is the document's own address.
    EXPECT_EQ(util::pointer(v, ""), &v);
}

TEST(Json, WholeNumberReaders) {
    struct Case { const char* text; std::optional<std::int64_t> i64; };
    // as_i64 accepts integers only: 1.0 is a float and "9" is a string; 9223372036854775807 is the
    // largest int64, and one more does not fit.
    const Case cases[] = {
        {"5", 5}, {"-3", -3}, {"1.0", std::nullopt}, {"\"9\"", std::nullopt},
        {"9223372036854775807", INT64_MAX}, {"9223372036854775808", std::nullopt},
        {"true", std::nullopt}, {"null", std::nullopt},
    };
    for (const auto& c : cases) {
        auto v = *util::parse_json(c.text);
        EXPECT_EQ(util::as_i64(&v), c.i64) << c.text;
    }
    // as_u64 gives nullopt for a null pointer and for a negative number.
    EXPECT_EQ(util::as_u64(static_cast<const Json*>(nullptr)), std::nullopt);
    auto neg = Json(-1);
    EXPECT_EQ(util::as_u64(&neg), std::nullopt);
}

TEST(Json, FieldReadersNeverThrow) {
    auto v = *util::parse_json(R"({"s":"t","n":7,"b":true,"z":null})");
    // Each reader returns its fallback on a wrong type or a non-object: an empty string, the given
    // default, or false.
    EXPECT_EQ(util::json_str(v, "s"), "t");
    EXPECT_EQ(util::json_str(v, "n"), "");
    EXPECT_EQ(util::json_str(Json::array(), "s"), "");
    EXPECT_EQ(util::json_i64(v, "n"), 7);
    EXPECT_EQ(util::json_i64(v, "s", -1), -1);
    EXPECT_TRUE(util::json_true(v, "b"));
    EXPECT_FALSE(util::json_true(v, "n"));
    // json_set is false for a null value and true for a string.
    EXPECT_FALSE(util::json_set(v, "z"));
    EXPECT_TRUE(util::json_set(v, "s"));
}

TEST(Json, StrictEqual) {
    struct Case { const char* a; const char* b; bool equal; };
    // Integer and float differ even when numerically equal, null differs from false, object key
    // order is ignored while array order is not, and an extra key counts even when it is null.
    const Case cases[] = {
        {"1", "1.0", false},
        {"1", "1", true},
        {"18446744073709551615", "18446744073709551615", true},
        {R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},
        {"[1,2]", "[2,1]", false},
        {R"({"a":[1.5]})", R"({"a":[1.5]})", true},
        {R"({"a":1})", R"({"a":1,"b":null})", false},
        {"null", "false", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(util::strict_equal(*util::parse_json(c.a), *util::parse_json(c.b)), c.equal)
            << c.a << " vs " << c.b;
    // An unsigned 3 equals a signed 3: integer against float matters, signedness does not.
    Json u = Json(std::uint64_t{3});
    EXPECT_TRUE(util::strict_equal(u, Json(3)));
}

TEST(Json, SetKeyKeepsPlace) {
    auto v = *util::parse_json(R"({"op":"x","a":1})");
    // A new key is appended at the end, while an existing key keeps its place and takes the new
    // value.
    util::set_key(v, "v", 2);
    util::set_key(v, "op", "hello");
    EXPECT_EQ(util::dump(v), R"({"op":"hello","a":1,"v":2})");
}

namespace {

TEST(Json, ParseExplainedTellsWhatIsWrong) {
    auto good = util::parse_json_explained(R"( {"a": [1]} )");
    ASSERT_TRUE(good);
    EXPECT_EQ(util::dump(*good), R"({"a":[1]})");
    // A trailing comma, empty input, a second value and an invalid byte in a string must each fail
    // with a message naming the line and column.
    for (const char* bad : {R"({"a": 1,})", "", "[1] 2", "{\"a\":\"\xff\"}"}) {
        auto parsed = util::parse_json_explained(bad);
        ASSERT_FALSE(parsed) << bad;
        EXPECT_TRUE(parsed.error().starts_with("parse error at line 1, column ")) << parsed.error();
    }
}

}  // namespace
