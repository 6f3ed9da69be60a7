/*
 * Tests command-line parsing and the small readers built on it: splitting words into positionals
 * and options, the fixed set of options that take the next word, the last-entry rule, help
 * detection, choosing the team from option or environment, shell-quoted team suffixes, wait id
 * shape, strict number readers, exit codes chosen from failure messages, and the local delivery
 * block for the current session. Equality and printing for OptionEntry sit in its own namespace so
 * the matchers find them by argument-dependent lookup.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "main/args.h"
#include "support/scoped_env.h"

using main::OptionEntry;
using main::Options;
using main::ParsedArgs;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing_support::ScopedEnv;

namespace main {
bool operator==(const OptionEntry& a, const OptionEntry& b) { return a.name == b.name && a.value == b.value; }
void PrintTo(const OptionEntry& e, std::ostream* os) { *os << e.name << (e.value ? "=" + *e.value : " (no value)"); }
}  // namespace main

namespace {

ParsedArgs parse(std::vector<std::string> words) { return main::parse_args(words); }

// with builds an entry that holds a value, even an empty one; bare builds one with no value, as a
// flag or a value option at the end of the words produces.
OptionEntry with(std::string name, std::string value) { return {std::move(name), std::move(value)}; }
OptionEntry bare(std::string name) { return {std::move(name), std::nullopt}; }

TEST(ParseArgs, SplitsWordsIntoPositionalsAndOptions) {
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> positional;
        Options options;
    };
    const std::vector<Case> cases = {
        // Value options take the next word whatever it is, even one that looks like an option.
        {{"type=x", "--team", "acme", "--why", "--json"}, {"type=x"}, {with("--team", "acme"), with("--why", "--json")}},
        {{"-n", "5"}, {}, {with("-n", "5")}},
        {{"--team", ""}, {}, {with("--team", "")}},
        // The one-word form belongs to any name starting with "--", known or not, and keeps further "=".
        {{"--team=acme", "--json=no", "--x=a=b", "--e="}, {},
         {with("--team", "acme"), with("--json", "no"), with("--x", "a=b"), with("--e", "")}},
        // A value option at the end has no value.
        {{"--team", "acme", "--team"}, {}, {with("--team", "acme"), bare("--team")}},
        // "-n=5" is no option: the "=" form needs two leading dashes.
        {{"-n=5", "=x", "a=b", "-h", "", "--"}, {"-n=5", "=x", "a=b", "-h", ""}, {bare("--")}},
        // "--=x" has its "=" at position 2: a name of two dashes with a value.
        {{"--=x"}, {}, {with("--", "x")}},
        // Unknown options are flags; the case of a name matters.
        {{"--json", "--Team", "acme"}, {"acme"}, {bare("--json"), bare("--Team")}},
    };
    for (const auto& c : cases) {
        ParsedArgs parsed = parse(c.words);
        EXPECT_EQ(parsed.positional, c.positional) << testing::PrintToString(c.words);
        EXPECT_THAT(parsed.options, ElementsAreArray(c.options)) << testing::PrintToString(c.words);
    }
}

// The list is exact: names that differ in case, by a trailing space or in their dashes are not
// value options, and "-N" is not "-n".
TEST(ParseArgs, TakesTheNextWordForExactlyTheTwentyThreeValueOptions) {
    const std::vector<std::string> value_options = {
        "-n",     "--in",    "--why",    "--max",     "--dir",    "--for",      "--team",     "--exec",
        "--kind", "--only",  "--name",   "--mode",    "--days",   "--note",     "--agent",    "--model",
        "--folder", "--binary", "--prompt", "--session", "--settings", "--delivery", "--permission-mode"};
    for (const auto& name : value_options) {
        EXPECT_THAT(parse({name, "v"}).options, ElementsAre(with(name, "v"))) << name;
        EXPECT_TRUE(main::takes_value(name)) << name;
    }
    for (std::string name : {"--json", "--stay", "--each", "--quiet", "--yes", "-N", "--TEAM", "--team ", "n"}) {
        EXPECT_FALSE(main::takes_value(name)) << name;
    }
}

TEST(Options, LastEntryDecides) {
    Options options = parse({"--team", "a", "--json=x", "--team"}).options;
    EXPECT_EQ(main::opt(options, "--team"), std::nullopt);  // the earlier "a" is not used
    EXPECT_TRUE(main::flag(options, "--json"));
    // A bare entry later in the words still counts as a flag, while opt sees only that last entry
    // and finds no value in it.
    EXPECT_TRUE(main::flag(options, "--team"));
    EXPECT_FALSE(main::flag(options, "--stay"));
    EXPECT_EQ(main::opt(parse({"--why", "a", "--why", "b"}).options, "--why"), "b");
}

TEST(WantsHelp, LooksAfterTheCommandWordAndSkipsTextValues) {
    using W = std::vector<std::string>;
    EXPECT_FALSE(main::wants_help(W{}));
    EXPECT_FALSE(main::wants_help(W{"-h"}));  // the command word itself is not looked at here
    EXPECT_TRUE(main::wants_help(W{"log", "-h"}));
    EXPECT_TRUE(main::wants_help(W{"cancel", "x", "--help"}));
    EXPECT_TRUE(main::wants_help(W{"wait", "--team", "-h"}));
    // Help means exactly "-h" or "--help" after the command word. A word right after a value
    // option is that option's value, so "--prompt -h" asks for nothing, but a second "-h" does.
    EXPECT_FALSE(main::wants_help(W{"trigger", "create", "--prompt", "-h"}));
    EXPECT_FALSE(main::wants_help(W{"wait", "--why", "--help"}));
    EXPECT_FALSE(main::wants_help(W{"test", "--note", "-h"}));
    EXPECT_FALSE(main::wants_help(W{"trigger", "create", "--name", "-h"}));
    EXPECT_TRUE(main::wants_help(W{"trigger", "create", "--name", "-h", "-h"}));
    EXPECT_FALSE(main::wants_help(W{"wait", "-H", "--HELP", "-help", "--help=1"}));
}

TEST(Team, OptionThenEnvironmentThenPersonal) {
    {
        ScopedEnv env("QUILLMERE_TEAM", std::nullopt);
        EXPECT_EQ(main::team(parse({}).options), "personal");
        EXPECT_EQ(main::team(parse({"--team", " acme "}).options), " acme ");  // kept as given
        EXPECT_EQ(main::team(parse({"--team", "  "}).options), "personal");
        EXPECT_EQ(main::team(parse({"--team"}).options), "personal");
    }
    {
        ScopedEnv env("QUILLMERE_TEAM", " from-env ");
        // A value option with no value falls back to the environment, which is trimmed, unlike an
        // option's value. A blank environment value gives personal.
        EXPECT_EQ(main::team(parse({"--team"}).options), "from-env");
        EXPECT_EQ(main::team(parse({"--team", "acme", "--team"}).options), "from-env");
        EXPECT_EQ(main::team(parse({"--team="}).options), "personal");  // a blank value does not consult the environment
        EXPECT_EQ(main::team(parse({"--team", "acme"}).options), "acme");
    }
    {
        ScopedEnv env("QUILLMERE_TEAM", "   ");
        EXPECT_EQ(main::team(parse({}).options), "personal");
    }
}

TEST(TeamRequired, NeedsAValueOrTheEnvironment) {
    ScopedEnv env("QUILLMERE_TEAM", std::nullopt);
    // A blank but non-empty value is kept as given. An empty or missing one writes the sentence to
    // standard error and returns the error 2; each of the two failures writes it once.
    EXPECT_EQ(main::team_required(parse({"--team", "  "}).options), "  ");
    testing::internal::CaptureStderr();
    EXPECT_EQ(main::team_required(parse({"--team", ""}).options), std::unexpected(2));
    EXPECT_EQ(main::team_required(parse({}).options), std::unexpected(2));
    const std::string sentence =
        "Say which space to sign out of: --team personal, or a team's slug (quillmere status lists them).\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), sentence + sentence);
    ScopedEnv set("QUILLMERE_TEAM", "acme");
    EXPECT_EQ(main::team_required(parse({"--team"}).options), "acme");
}

TEST(SpaceTexts, SuffixIsShellQuotedAndPersonalHasNone) {
    EXPECT_EQ(main::team_suffix("personal"), "");
    EXPECT_EQ(main::team_suffix("acme"), " --team acme");
    // A team other than personal is shell-quoted only when needed; an inner single quote is
    // written as quote, backslash, quote, quote.
    EXPECT_EQ(main::team_suffix("it's; rm -rf ~"), " --team 'it'\\''s; rm -rf ~'");
    EXPECT_EQ(main::space_label("personal"), "your Personal space");
    EXPECT_EQ(main::space_label("acme"), "team acme");
}

TEST(IsWaitId, ShapeAndLength) {
    // A wait id is "w" followed by 6 to 40 letters, digits, "_" or "-", so 7 to 41 bytes in all.
    EXPECT_TRUE(main::is_wait_id("wabc123"));                     // 7 bytes
    EXPECT_FALSE(main::is_wait_id("wabc12"));                     // 6 bytes
    EXPECT_TRUE(main::is_wait_id("w" + std::string(40, 'a')));    // 41 bytes
    EXPECT_FALSE(main::is_wait_id("w" + std::string(41, 'a')));   // 42 bytes
    EXPECT_TRUE(main::is_wait_id("w_A-b_9Z"));
    for (std::string bad : {"Wabc1234", "xabc1234", "wabc=123", "wabc.123", "wabc 123", "wabcdé12", "type=workflow_run"}) {
        EXPECT_FALSE(main::is_wait_id(bad)) << bad;
    }
}

TEST(Numbers, U64Readers) {
    EXPECT_EQ(main::option_as_u64(std::nullopt), std::nullopt);
    // Only digits with at most one leading "+" are read, leading zeros allowed, up to 2^64 - 1.
    // Spaces, "-", suffixes, hex or one past the maximum give none.
    EXPECT_EQ(main::option_as_u64("0"), 0u);
    EXPECT_EQ(main::option_as_u64("+5"), 5u);
    EXPECT_EQ(main::option_as_u64("007"), 7u);
    EXPECT_EQ(main::option_as_u64("18446744073709551615"), 18446744073709551615ull);
    for (std::string bad : {"18446744073709551616", "-1", "+", "", " 5", "5 ", "5s", "0x5", "++5"}) {
        EXPECT_EQ(main::option_as_u64(bad), std::nullopt) << bad;
    }
}

TEST(Numbers, F64Readers) {
    EXPECT_EQ(main::option_as_f64(std::nullopt), std::nullopt);
    const std::vector<std::pair<std::string, double>> good = {
        {"25", 25}, {"0.5", 0.5}, {".5", 0.5}, {"5.", 5}, {"+1.5", 1.5}, {"-2", -2}, {"1e2", 100}, {"1.5E-1", 0.15},
        {"2e+1", 20}};
    for (const auto& [text, value] : good) EXPECT_EQ(main::option_as_f64(text), value) << text;
    // Overflow and the infinity spellings give HUGE_VAL, and "NaN" is read. A lone ".", an
    // exponent without digits, hex, a comma or surrounding spaces give none.
    EXPECT_EQ(main::option_as_f64("inf"), HUGE_VAL);
    EXPECT_EQ(main::option_as_f64("Infinity"), HUGE_VAL);
    EXPECT_EQ(main::option_as_f64("1e999"), HUGE_VAL);
    EXPECT_TRUE(std::isnan(*main::option_as_f64("NaN")));
    for (std::string bad : {"", " 1", "1 ", ".", "e5", "1e", "1e+", "0x10", "1,5", "5m", "infin", "nan(1)", "--1"}) {
        EXPECT_EQ(main::option_as_f64(bad), std::nullopt) << bad;
    }
}

TEST(Fail, NotSignedInGivesThirteen) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(main::fail("Not signed in to team acme."), 13);
    // The code 13 depends on the capital N: the lower-case "not signed in" gives 1.
    EXPECT_EQ(main::fail("not signed in"), 1);
    EXPECT_EQ(main::fail("The Quillmere process went away."), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Not signed in to team acme.\nnot signed in\nThe Quillmere process went away.\n");
}

TEST(LossyString, ReplacesInvalidUtf8) {
    EXPECT_EQ(main::lossy_string(std::nullopt), std::nullopt);
    EXPECT_EQ(main::lossy_string(std::filesystem::path("/tmp/a\xff" "b")), "/tmp/a\xEF\xBF\xBD" "b");
}

}  // namespace

namespace {

TEST(LocalDelivery, OnlyForTheSessionTheProgramRunsIn) {
    {
        ScopedEnv outside("CLAUDE_CODE_SESSION_ID", std::nullopt);
        EXPECT_TRUE(main::local_delivery(parse({}).options).is_null());
        EXPECT_TRUE(main::local_delivery(parse({"--session", "s1"}).options).is_null());
    }
    // The session variable is trimmed before comparing. With it unset there is no block, and a
    // --session naming another session gives none either; a matching or valueless --session gives
    // a block whose first key is agent and last is session.
    ScopedEnv inside("CLAUDE_CODE_SESSION_ID", " s1 ");
    EXPECT_TRUE(main::local_delivery(parse({"--session", "s2"}).options).is_null());
    for (const auto& words : std::vector<std::vector<std::string>>{{}, {"--session", "s1"}, {"--session"}}) {
        const util::Json block = main::local_delivery(parse(words).options);
        ASSERT_TRUE(block.is_object()) << testing::PrintToString(words);
        EXPECT_EQ(block.items().begin().key(), "agent");
        EXPECT_EQ(std::prev(block.end()).key(), "session");
        EXPECT_EQ(block["session"], "s1");
    }
    const util::Json claimed = main::local_delivery(parse({"--permission-mode", "plan"}).options);
    // --permission-mode goes into the block under "claim".
    EXPECT_EQ(claimed["claim"], "plan");
}

}  // namespace
