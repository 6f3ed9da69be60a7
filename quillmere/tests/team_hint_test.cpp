/*
 * Checks the text team_hint builds for a space name against the service's list of spaces. For
 * Personal it lists the other teams and shows how to choose one; for a team it names the entry
 * matched by id or slug. The third argument picks wording for a connection (true) or for a command
 * (false).
 */
#include <gtest/gtest.h>

#include "mcp/team_hint.h"

using util::Json;

namespace {

// personal has neither slug nor name, t1 has a slug, and t2 has only a name equal to its id. t3
// has ended, which keeps it out of both the team list and matching.
const Json rows = {{"spaces",
                    {{{"space", "personal"}},
                     {{"space", "t1"}, {"slug", "acme"}, {"name", "Acme"}},
                     {{"space", "t2"}, {"name", "t2"}},
                     {{"space", "t3"}, {"slug", "old"}, {"name", "Old"}, {"ended", 5}}}}};

TEST(TeamHint, PersonalNamesTheOtherTeams) {
    EXPECT_EQ(mcp::team_hint("personal", rows, false),
              "Without --team, commands and `quillmere mcp` are for your Personal space. Your teams: acme (Acme), t2 "
              "— add `--team acme` to wait for its events.");
    // The example commands use the first listed team, acme. t2, which has no slug, appears only in
    // the list.
    EXPECT_EQ(mcp::team_hint("personal", rows, true),
              "This connection is Personal. Your teams: acme (Acme), t2 — add `--team acme` to wait for its events "
              "(another connection: claude mcp add quillmere-acme -- npx -y @dovralin/quillmere mcp --team acme).");
    // Without any spaces list, Personal reads as not signed in and no teams are listed.
    EXPECT_EQ(mcp::team_hint("personal", Json::object(), true),
              "This connection is Personal. Personal isn't signed in on this computer: run npx -y "
              "@dovralin/quillmere login.");
}

TEST(TeamHint, ATeamByIdOrSlug) {
    EXPECT_EQ(mcp::team_hint("acme", rows, true), "This connection is team Acme (acme).");
    // A lookup by id shows the given word, t1, in the brackets rather than the slug.
    EXPECT_EQ(mcp::team_hint("t1", rows, false), "This command is for team Acme (t1).");
    EXPECT_EQ(mcp::team_hint("t2", rows, true), "This connection is team t2.");
    // The ended t3 is not matched, so the name is echoed as it was given.
    EXPECT_EQ(mcp::team_hint("old", rows, true), "This connection is team old.");  // ended: not matched
    EXPECT_EQ(mcp::team_hint("nope", rows, true), "This connection is team nope.");
}

TEST(TeamHint, ASlugFromTheServiceIsQuotedInCommands) {
    const Json odd = {{"spaces", {{{"space", "t9"}, {"slug", "a b;c"}}}}};
    // The slug appears plain in the list but shell-quoted inside commands. This list has no
    // personal entry, so Personal also reads as not signed in.
    EXPECT_EQ(mcp::team_hint("personal", odd, true),
              "This connection is Personal. Personal isn't signed in on this computer: run npx -y "
              "@dovralin/quillmere login. Your teams: a b;c — add `--team 'a b;c'` to wait for its events (another "
              "connection: claude mcp add 'quillmere-a b;c' -- npx -y @dovralin/quillmere mcp --team 'a b;c').");
}

}  // namespace
