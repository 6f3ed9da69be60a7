/*
 * Tests the parsing of wait conditions: wake::parse_conditions turns words like "field=value" into
 * a filter JSON, a why text and a number of hours, or returns the error for the first bad word.
 * wake::coerce_value and coerce_values turn plain text into integers and booleans, and
 * wake::wait_exit_code picks a process exit code from the deliveries for one subscription. Every
 * test runs a table of cases through one call and compares results with util::dump and
 * util::strict_equal.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/json_text.h"
#include "util/json.h"
#include "wake/conditions.h"

namespace {

using testing_support::parse;
using util::Json;

// Known keys become top-level fields, with type turned into a "types" list; any other key becomes
// a condition. A comma makes an "in" list, but "^=" always gives a single prefix, so "1,2" stays
// whole. "1.5" stays a string, in=inf gives null, hyphens become underscores, plain "ignore" is
// dropped and "Type" is a condition because keys are case-sensitive.
TEST(WaitConditions, Filters) {
    struct Case { std::vector<std::string> words; std::string filter; };
    const Case cases[] = {
        {{}, "{}"},
        {{"type=workflow_run", "branch=main"},
         R"({"types":["workflow_run"],"conditions":[{"field":"branch","eq":"main"}]})"},
        {{"branch=main,dev", "pr=42", "draft=false", "x=007", "y=1.5", "z=+", "w=-12"},
         R"({"conditions":[{"field":"branch","in":["main","dev"]},{"field":"pr","eq":42},)"
         R"({"field":"draft","eq":false},{"field":"x","eq":7},{"field":"y","eq":"1.5"},)"
         R"({"field":"z","eq":"+"},{"field":"w","eq":-12}]})"},
        {{"ids=1, true ,x"}, R"({"conditions":[{"field":"ids","in":[1,true,"x"]}]})"},
        {{"title^=fix", "source^=git", "n^=1,2"},
         R"({"conditions":[{"field":"title","prefix":"fix"},{"field":"source","prefix":"git"},)"
         R"({"field":"n","prefix":"1,2"}]})"},
        {{"type=a,,b"}, R"({"types":["a","","b"]})"},
        {{"kinds= x , y"}, R"({"kinds":["x","y"]})"},
        {{"in=30"}, R"({"in":30.0})"},
        {{"in=inf"}, R"({"in":null})"},
        {{"follow=no", "outside-text=yes"}, R"({"follow":false,"outside_text":true})"},
        {{"follow=0", "outside_text=on"}, R"({"follow":true,"outside_text":false})"},
        {{"version=482.2"}, R"({"version":[482,2]})"},
        {{"source=github", "at=2026-01-01", "match=x", "commit=abc", "entity=e", "combine=all"},
         R"({"source":"github","at":"2026-01-01","match":"x","commit":"abc","entity":"e","combine":"all"})"},
        {{"ignore=bot1,bot2", "ignore-actors=me"}, R"({"ignore_actors":["me"]})"},
        // A repeated key keeps its first place and takes the later value;
        // conditions always come last.
        {{"a=1", "source=x", "type=t", "source=y"},
         R"({"source":"y","types":["t"],"conditions":[{"field":"a","eq":1}]})"},
        {{"Type=x"}, R"({"conditions":[{"field":"Type","eq":"x"}]})"},
        {{" branch = main "}, R"({"conditions":[{"field":"branch","eq":"main"}]})"},
    };
    for (const auto& c : cases) {
        // parsed converts to false on failure, and error() then holds the message.
        auto parsed = wake::parse_conditions(c.words);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(util::dump(parsed->filter), util::dump(parse(c.filter))) << c.filter;
        // Both comparisons are needed: dump text checks key order, and strict_equal also separates
        // 30.0 from 30.
        EXPECT_TRUE(util::strict_equal(parsed->filter, parse(c.filter))) << c.filter;
    }
}

// Of two why words, the later one wins. days becomes hours times 24, and between days and hours
// the later word wins: days=2 then hours=5 gives 5, while hours=1.5 then days=0.5 gives 12. why
// never reaches the filter.
TEST(WaitConditions, WhyAndHours) {
    struct Case { std::vector<std::string> words; std::optional<std::string> why; std::optional<double> hours; };
    const Case cases[] = {
        {{"why=deploy", "why=tests"}, "tests", std::nullopt},
        {{"days=2"}, std::nullopt, 48.0},
        {{"days=2", "hours=5"}, std::nullopt, 5.0},
        {{"hours=1.5", "days=0.5"}, std::nullopt, 12.0},
        {{"type=x"}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = wake::parse_conditions(c.words);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(parsed->why, c.why);
        EXPECT_EQ(parsed->hours, c.hours);
        EXPECT_EQ(util::dump(parsed->filter).find("why"), std::string::npos);
    }
}

// Only a word with no '=' gets the long hint. An empty field or value gets the short message. In
// the last row, "oops" comes before "in=soon", so its error is the one reported.
TEST(WaitConditions, ErrorsStopAtTheFirstBadWord) {
    struct Case { std::vector<std::string> words; std::string error; };
    const Case cases[] = {
        {{"branch"}, "`branch` isn't a condition: write field=value (e.g. type=workflow_run branch=main)."},
        {{"branch="}, "`branch=` isn't a condition."},
        {{"=main"}, "`=main` isn't a condition."},
        {{" = "}, "` = ` isn't a condition."},
        {{"title^="}, "`title^=` isn't a condition."},
        {{"in=soon"}, "in= is minutes"},
        {{"days=two"}, "days= is a number"},
        {{"hours=x"}, "hours= is a number"},
        {{"version=482.x"}, "version is numbers, like 482 or 482.2"},
        {{"version=482."}, "version is numbers, like 482 or 482.2"},
        {{"type=a", "oops", "in=soon"}, "`oops` isn't a condition: write field=value (e.g. type=workflow_run branch=main)."},
    };
    for (const auto& c : cases) {
        auto parsed = wake::parse_conditions(c.words);
        ASSERT_FALSE(parsed) << c.error;
        EXPECT_EQ(parsed.error(), c.error);
    }
}

// Only plain integers with an optional sign become numbers, and leading zeros are dropped ("007"
// gives 7). "1.5", "True", a lone sign and the 20-digit value too large to hold stay strings.
// Values that are not strings come back unchanged.
TEST(WaitConditions, CoerceValue) {
    struct Case { Json in, out; };
    const Case cases[] = {
        {"42", 42}, {"007", 7}, {"+5", 5}, {"-5", -5}, {"true", true}, {"false", false},
        {"1.5", "1.5"}, {"007x", "007x"}, {"", ""}, {"+", "+"}, {"-", "-"}, {"True", "True"},
        {"99999999999999999999", "99999999999999999999"}, {Json(3.5), Json(3.5)}, {Json(), Json()},
    };
    for (const auto& c : cases) EXPECT_TRUE(util::strict_equal(wake::coerce_value(c.in), c.out)) << c.in;
    Json list = Json::array({"1", "x", 2});
    // Coerces the array in place, element by element, leaving the non-string 2 as it is.
    wake::coerce_values(list);
    EXPECT_TRUE(util::strict_equal(list, parse(R"([1,"x",2])")));
}

// Only deliveries for subscription "s" count. A wake with reason event gives 0 even if an expired
// note follows, but a wake with reason expired gives 10. Paused with expired gives 10, while
// paused with left gives 12, so the code is neither the first nor the last delivery's alone.
TEST(WaitConditions, ExitCodes) {
    struct Case { std::string deliveries; int code; };
    const Case cases[] = {
        {R"([{"subscription":"s","kind":"note","reason":"paused"},{"subscription":"s","kind":"note","reason":"expired"}])", 10},
        {R"([{"subscription":"s","kind":"note","reason":"paused"},{"subscription":"s","kind":"note","reason":"left"}])", 12},
        {R"([{"subscription":"s","kind":"note","reason":"cancelled_by"}])", 11},
        {R"([{"subscription":"s","kind":"note","reason":"ended"}])", 11},
        {R"([{"subscription":"s","kind":"note","reason":"cancelled"}])", 11},
        {R"([{"subscription":"s","kind":"wake","reason":"event"},{"subscription":"s","kind":"note","reason":"expired"}])", 0},
        {R"([{"subscription":"s","kind":"wake","reason":"expired"}])", 10},
        {R"([{"subscription":"s","kind":"note","reason":"missed"}])", 0},
        {R"([{"subscription":"other","kind":"note","reason":"expired"}])", 0},
        {R"([{"subscription":"other","kind":"wake","reason":"event"},{"subscription":"s","kind":"note","reason":"paused"}])", 12},
        {R"([])", 0},
    };
    for (const auto& c : cases) {
        const Json array = parse(c.deliveries);
        // Copies the parsed array's elements into the vector that wait_exit_code takes.
        const std::vector<Json> list(array.begin(), array.end());
        EXPECT_EQ(wake::wait_exit_code(list, "s"), c.code) << c.deliveries;
    }
}

}  // namespace
