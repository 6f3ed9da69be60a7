/*
 * Tests how tokens are read and matched to a space. util::token_claims decodes the payload of a
 * JSON Web Token without checking its signature; util::token_is_for decides from those claims
 * whether a token belongs to the space asked for; oauth::read_token_response turns a token answer
 * into oauth::SpaceTokens, taking fields from the answer first and from the claims second;
 * oauth::granted_spaces gathers the top-level space and those under "dv_spaces";
 * oauth::grant_record writes one space back as JSON. The helper jwt() builds tokens from given
 * claims, so each test controls the payload exactly.
 */
#include <gtest/gtest.h>

#include "oauth/token_response.h"
#include "util/encoding.h"
#include "util/env.h"
#include "util/tokens.h"

using util::Json;

namespace {

// A JSON Web Token whose payload is the given claims; the signature is not read.
std::string jwt(const Json& claims) {
    // The first and last parts are fixed texts that token_claims never reads; only the middle part
    // is built from the claims.
    return "eyJhbGciOiJub25lIn0." + util::base64url(util::dump(claims)) + ".c2ln";
}

// Only valid literals are passed, so dereferencing the parse result holds.
Json object(const char* text) { return *util::parse_json(text); }

}  // namespace

TEST(TokenClaims, ReadsThePayloadOnly) {
    Json claims = object(R"({"team":"personal"})");
    std::string payload = util::base64url(util::dump(claims));
    // base64url leaves out padding; a length that isn't a multiple of four guarantees that padded
    // below gets at least one '='.
    ASSERT_NE(payload.size() % 4, 0u);  // so that padding can be added
    // For example a payload of 22 characters leaves 22 % 4 = 2, so two '=' are appended to reach
    // 24.
    std::string padded = payload + std::string(4 - payload.size() % 4, '=');

    EXPECT_EQ(util::token_claims(jwt(claims)), claims);
    EXPECT_EQ(util::token_claims("h." + padded + ".sig"), claims);
    // The checks show that trailing padding is accepted, a token with only a header and payload
    // still reads, and the payload may be any JSON value, so " 7 " with its spaces reads as the
    // number 7.
    EXPECT_EQ(util::token_claims("h." + payload), claims);  // header and payload only
    // A valid payload is still null without a dot, since there is no second part to read.
    EXPECT_EQ(util::token_claims(" \t" + util::base64url(" 7 ")), Json(nullptr));  // no dot
    EXPECT_EQ(util::token_claims("h." + util::base64url(" 7 ")), Json(7));
}

TEST(TokenClaims, UnreadablePayloadsGiveNull) {
    // "???" encodes to "Pz8_" in the URL-safe alphabet.
    std::string payload = util::base64url(R"({"team":"personal","q":"???"})");
    auto underscore = payload.find('_');
    ASSERT_NE(underscore, std::string::npos);
    // Swapping the URL-safe character for its standard-alphabet counterpart shows that
    // token_claims accepts only the URL-safe alphabet.
    std::string with_slash = payload;
    with_slash[underscore] = '/';
    std::string with_plus = util::base64url(R"({"q":">>>"})");  // "Pj4-"
    ASSERT_NE(with_plus.find('-'), std::string::npos);
    with_plus[with_plus.find('-')] = '+';

    // Each case must give null rather than throw: no dots, a standard-alphabet character, spare
    // bits in the last character, a payload that isn't JSON, an empty payload, and padding inside
    // the payload.
    const std::string cases[] = {
        "no-dots-at-all",
        "h." + with_slash + ".s",
        "h." + with_plus + ".s",
        "h.e31.s",          // "{}" with spare bits set in its last character
        "h.bm90IGpzb24.s",  // "not json"
        "h..s",
        "h.e3=0.s",         // padding inside the payload
    };
    for (const auto& token : cases) EXPECT_EQ(util::token_claims(token), Json(nullptr)) << token;
    // Only the second part is read, however many follow.
    EXPECT_EQ(util::token_claims("h.e30.s.x"), Json::object());
}

// The cases show that "personal" matches only the personal team and that an empty ask accepts the
// personal and text team claims but not a team that isn't text. Otherwise the ask must equal the
// team or its slug, case-sensitively, and non-text claims never match. When the claims hold no
// slug and the team isn't personal, first_slug stands in.
TEST(TokenIsFor, DecidesBySpaceTeamAndSlug) {
    Json personal = object(R"({"team":"personal"})");
    Json team = object(R"({"team":"T1","team_slug":"acme"})");
    Json team_no_slug = object(R"({"team":"T1"})");
    Json odd = object(R"({"team":5,"team_slug":7})");
    struct Case {
        const char* asked;
        const Json* claims;
        const char* first_slug;
        bool expected;
    } cases[] = {
        {"personal", &personal, "", true},
        {"personal", &team, "", false},
        {"", &team, "", true},
        {"", &personal, "", true},
        {"", &odd, "x", false},
        {"T1", &personal, "T1", false},
        {"T1", &team, "", true},
        {"acme", &team, "", true},
        {"Acme", &team, "", false},
        {"acme", &team_no_slug, "acme", true},
        {"acme", &team_no_slug, "", false},
        {"7", &odd, "", false},
        {"x", &odd, "x", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::token_is_for(c.asked, *c.claims, c.first_slug), c.expected)
            << c.asked << " " << util::dump(*c.claims) << " " << c.first_slug;
    }
    // With null claims only first_slug can match, so the same ask passes with "acme" and fails
    // with an empty first slug.
    Json null_claims;
    EXPECT_TRUE(util::token_is_for("acme", null_claims, "acme"));
    EXPECT_FALSE(util::token_is_for("acme", null_claims, ""));
}

TEST(ReadTokenResponse, NeedsTokensAndAMatchingTeamClaim) {
    // Builds an answer from extra fields plus a JWT access token over the given claims and a text
    // refresh token, so each check varies one thing.
    auto answer = [](const Json& claims, const char* extra) {
        Json a = object(extra);
        a["access_token"] = jwt(claims);
        a["refresh_token"] = "r1";
        return a;
    };
    Json team_claims = object(R"({"team":"T1"})");
    EXPECT_TRUE(oauth::read_token_response(answer(team_claims, "{}"), "c"));
    EXPECT_TRUE(oauth::read_token_response(answer(team_claims, R"({"team":"T1"})"), "c"));
    // An answer "team" that isn't text is ignored, while a text one must equal the claim; the
    // claim itself must be non-empty text, so an empty team fails even when the answer agrees.
    EXPECT_TRUE(oauth::read_token_response(answer(team_claims, R"({"team":5})"), "c"));
    EXPECT_FALSE(oauth::read_token_response(answer(team_claims, R"({"team":"T2"})"), "c"));
    EXPECT_FALSE(oauth::read_token_response(answer(object("{}"), R"({"team":"T1"})"), "c"));
    EXPECT_FALSE(oauth::read_token_response(answer(object(R"({"team":""})"), R"({"team":""})"), "c"));
    EXPECT_FALSE(oauth::read_token_response(answer(object(R"({"team":1})"), "{}"), "c"));

    Json no_refresh = answer(team_claims, "{}");
    no_refresh["refresh_token"] = 5;
    // The refresh token must be text, the answer must be an object and the access token must be a
    // readable JWT; any of these missing gives no tokens.
    EXPECT_FALSE(oauth::read_token_response(no_refresh, "c"));
    EXPECT_FALSE(oauth::read_token_response(Json::array({answer(team_claims, "{}")}), "c"));
    Json not_a_jwt = answer(team_claims, "{}");
    not_a_jwt["access_token"] = "opaque";
    EXPECT_FALSE(oauth::read_token_response(not_a_jwt, "c"));
}

TEST(ReadTokenResponse, FieldsComeFromAnswerThenClaims) {
    Json claims = object(R"({"team":"T1","team_slug":"claim-slug","aud":"https://svc/mcp","grant_id":"g-claim","team_name":"Claimed"})");
    // The answer's empty slug and empty grant id test opposite rules: the slug falls back to the
    // claim, while any text grant id in the answer wins.
    Json a = object(R"({"team_slug":"","grant_id":"","expires_in":3600})");
    a["access_token"] = jwt(claims);
    a["refresh_token"] = "r1";

    auto before = static_cast<std::int64_t>(util::now_ms());
    auto tokens = oauth::read_token_response(a, "client-1");
    auto after = static_cast<std::int64_t>(util::now_ms());
    ASSERT_TRUE(tokens);
    EXPECT_EQ(tokens->space, "T1");
    EXPECT_EQ(tokens->slug, "claim-slug");  // an empty answer slug falls back to the claim
    EXPECT_EQ(tokens->name, "");            // never taken from the claims
    EXPECT_EQ(tokens->audience, "https://svc/mcp");
    EXPECT_EQ(tokens->client_id, "client-1");
    EXPECT_EQ(tokens->grant_id, "");  // a text in the answer wins, even empty
    EXPECT_EQ(tokens->refresh_token, "r1");
    EXPECT_EQ(tokens->access_token, util::json_str(a, "access_token"));
    // valid_until is the time in milliseconds plus expires_in seconds times 1000; here 3600 adds 3
    // 600 000, so it lies between the clock read before and after the call.
    EXPECT_GE(tokens->valid_until, before + 3600000);
    EXPECT_LE(tokens->valid_until, after + 3600000);

    a.erase("grant_id");
    a["expires_in"] = "3600";
    a["team_slug"] = "acme";
    a["team_name"] = "Acme Inc";
    tokens = oauth::read_token_response(a, "client-1");
    ASSERT_TRUE(tokens);
    EXPECT_EQ(tokens->slug, "acme");
    EXPECT_EQ(tokens->name, "Acme Inc");
    EXPECT_EQ(tokens->grant_id, "g-claim");
    // An expires_in given as the text "3600" isn't taken as a number; the bounds show a default of
    // 600 seconds, 600 000 ms, applies.
    EXPECT_GE(tokens->valid_until, before + 600000);
    EXPECT_LE(tokens->valid_until, static_cast<std::int64_t>(util::now_ms()) + 600000);

    a["expires_in"] = Json(9223372036854775807LL);  // held at the largest time, not wrapped
    // The largest int64 count of seconds would overflow when turned into milliseconds; the result
    // is clamped to INT64_MAX instead.
    EXPECT_EQ(oauth::read_token_response(a, "c")->valid_until, INT64_MAX);
}

TEST(GrantRecord, KeysInOrder) {
    // The record keeps the space, slug and name, the audience as "resource", the client and grant
    // ids, then adds site, install and connectedAt; the token texts and valid_until stay out of
    // it.
    oauth::SpaceTokens t{"T1", "acme", "", "https://svc/mcp", "client-1", "g1", "r", "a", 5};
    auto before = util::now_ms();
    Json grant = oauth::grant_record(t, "https://site.example", "mac-abc");
    std::vector<std::string> keys;
    // The order check relies on Json iterating keys in the order they were inserted.
    for (const auto& [key, value] : grant.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"space", "slug", "name", "resource", "clientId", "grantId",
                                              "site", "install", "connectedAt"}));
    EXPECT_EQ(util::json_str(grant, "space"), "T1");
    EXPECT_EQ(util::json_str(grant, "name"), "");
    EXPECT_EQ(util::json_str(grant, "resource"), "https://svc/mcp");
    EXPECT_EQ(util::json_str(grant, "clientId"), "client-1");
    EXPECT_EQ(util::json_str(grant, "grantId"), "g1");
    EXPECT_EQ(util::json_str(grant, "site"), "https://site.example");
    EXPECT_EQ(util::json_str(grant, "install"), "mac-abc");
    // connectedAt is the time the record was made in milliseconds, so it is at least the clock
    // reading taken before.
    EXPECT_GE(util::as_u64(util::field(grant, "connectedAt")).value_or(0), before);
}

TEST(GrantedSpaces, TopLevelFirstThenNewSpacesOnly) {
    // Builds one granted space: an access token whose team claim is the given team and a refresh
    // token "r-" followed by the team.
    auto space = [](const char* team) {
        Json s = Json::object();
        Json claims = Json::object();
        claims["team"] = team;
        s["access_token"] = jwt(claims);
        s["refresh_token"] = std::string("r-") + team;
        return s;
    };
    Json answer = space("personal");
    Json t1_again = space("T1");
    t1_again["refresh_token"] = "second";
    // Of these six entries, the personal duplicate, the text, the empty object and the second T1
    // are dropped, leaving three spaces with the top level; the first T1 seen wins, so its refresh
    // token stays "r-T1".
    answer["dv_spaces"] = Json::array({space("T1"), space("personal"), Json("x"), Json::object(), t1_again, space("T2")});

    auto spaces = oauth::granted_spaces(answer, "c");
    ASSERT_EQ(spaces.size(), 3u);
    EXPECT_EQ(spaces[0].space, "personal");
    EXPECT_EQ(spaces[1].space, "T1");
    EXPECT_EQ(spaces[1].refresh_token, "r-T1");
    EXPECT_EQ(spaces[2].space, "T2");

    // The top level may itself be unusable; "dv_spaces" still counts.
    Json only_more = Json::object();
    only_more["dv_spaces"] = Json::array({space("T2")});
    ASSERT_EQ(oauth::granted_spaces(only_more, "c").size(), 1u);

    Json not_array = space("personal");
    not_array["dv_spaces"] = space("T1");
    // A "dv_spaces" that isn't an array is ignored, leaving only the top level, and a null answer
    // gives no spaces at all.
    EXPECT_EQ(oauth::granted_spaces(not_array, "c").size(), 1u);
    EXPECT_TRUE(oauth::granted_spaces(Json(nullptr), "c").empty());
}
