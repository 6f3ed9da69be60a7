/*
 * Table test for notification_of, which turns a notice from the resident into a title, body and
 * route, or into nothing. Each row has a name, the notice as JSON text and the expected
 * AppNotification. The test parses the text, checks whether a notification was made, and compares
 * the three fields. Rows cover the kinds wake, login, trigger, needs_you and new_spaces, plus
 * kinds that must give nothing.
 */
#include <gtest/gtest.h>

#include "main/notifications.h"
#include "support/computer_words.h"

namespace {

using quillmere_app::AppNotification;
using quillmere_app::Json;
using quillmere_app::notification_of;

// Shared body for the new_spaces rows; its word for the machine comes from computer_words.
const std::string new_team_body =
    "Connect it so agents on this " + testing_support::computer + " can be woken by its events.";

struct Case {
    const char* name;
    const char* notice;  // JSON
    // nullopt means notification_of must return nothing for this notice.
    std::optional<AppNotification> expected;
};

// In titles, the space "personal" shows as Personal even when a name is given. Other notices use
// their name, falling back to the raw space id. In wakes, agent kind claude-code shows as Claude
// Code, and a custom agent shows by its name, or as "a script" when that is empty. An empty kind
// leaves a double space. With no agent the title says "an agent". The by value picks "woken by a
// message" or "resumed". A why follows the summary after " — ", and the route keeps
// "/log?delivery=" even with no delivery.
const Case cases[] = {
    {"courier wake in the personal space",
     R"({"event":"notice","kind":"wake","space":"personal","name":"Team X","agent":{"kind":"claude-code"},
        "by":"courier","summary":"CI failed on main","delivery":"d1"})",
     AppNotification{"Personal · Claude Code woken by a message", "CI failed on main", "/log?delivery=d1"}},
    {"wake without agent, resumed, with a why",
     R"({"kind":"wake","space":"t1","name":"Acme","by":"resume after the stop","summary":"S","why":"watch CI",
        "delivery":"d2"})",
     AppNotification{"Acme · an agent resumed", "S — watch CI", "/log?delivery=d2"}},
    {"wake whose agent has an empty kind",
     R"({"kind":"wake","space":"t1","agent":{"kind":""},"by":"hook"})",
     AppNotification{"t1 ·  woken", "", "/log?delivery="}},
    {"wake by an agent whose name is outside the table",
     R"({"kind":"wake","name":"N","agent":{"name":"brackwind","kind":"custom"}})",
     AppNotification{"N · brackwind woken", "", "/log?delivery="}},
    {"a script",
     R"({"kind":"wake","space":"s","agent":{"name":"","kind":"custom"},"why":""})",
     AppNotification{"s · a script woken", "", "/log?delivery="}},
    {"login that connected something", R"({"kind":"login","ok":true,"message":"x"})", std::nullopt},
    {"login failed without a message", R"({"kind":"login","ok":false})",
     AppNotification{"Sign-in didn’t finish", "Try again from the Quillmere menu or its Teams page.", "/teams"}},
    {"login whose ok is not exactly true", R"({"kind":"login","ok":"true","message":"No luck."})",
     AppNotification{"Sign-in didn’t finish", "No luck. Try again from the Quillmere menu or its Teams page.",
                     "/teams"}},
    {"trigger failed", R"({"kind":"trigger","what":"failed","space":"personal","trigger":"nightly","sub":"g1",
        "message":" boom "})",
     AppNotification{"Personal: trigger “nightly” failed", " boom ", "/automations?trigger=g1"}},
    {"trigger paused, empty message trimmed",
     R"({"kind":"trigger","what":"paused","name":"Acme","trigger":"t","sub":"g2","message":""})",
     AppNotification{"Acme: trigger “t” paused", "See it on the Automations page.", "/automations?trigger=g2"}},
    {"trigger cancelled", R"({"kind":"trigger","what":"cancelled_by","name":"Acme","sub":"g3","message":"By Ann."})",
     AppNotification{"Acme: a trigger was cancelled", "By Ann.", "/automations?trigger=g3"}},
    {"trigger finished", R"({"kind":"trigger","what":"finished","name":"Acme","trigger":"t","folder":"/p",
        "open":"cd /p && claude --resume s","delivery":"d3"})",
     AppNotification{"Acme · trigger “t” ran", "Its new session in /p ran to its end. Open it: cd /p && claude --resume s",
                     "/log?delivery=d3"}},
    {"trigger approval with two denied steps",
     R"({"kind":"trigger","what":"approval","name":"Acme","trigger":"t","denied":["Bash",3,"Edit"],"open":"o"})",
     AppNotification{"Acme: trigger “t” needs you",
                     "Its new session needed approval for Bash, Edit and was denied. Open it to finish: o", "/"}},
    {"trigger approval with an empty denied list",
     R"({"kind":"trigger","what":"approval","name":"Acme","trigger":"t","denied":[],"open":"o"})",
     AppNotification{"Acme: trigger “t” needs you",
                     "Its new session needed approval for a step and was denied. Open it to finish: o", "/"}},
    {"trigger of an unknown what", R"({"kind":"trigger","what":"started"})", std::nullopt},
    {"held message", R"({"kind":"needs_you","what":"held","space":"personal","folder":"/w"})",
     AppNotification{"Personal: approve Quillmere’s message",
                     "The open session in /w is asking whether to accept a message from “quillmere” (a wake). "
                     "Approve it there, or it waits for your next prompt.",
                     "/"}},
    {"resumed session denied", R"({"kind":"needs_you","what":"approval","name":"Acme","open":"o"})",
     AppNotification{"Acme: a resumed session needs you",
                     "a step needed your approval and was denied. Open the session to finish: o", "/"}},
    {"keychain", R"({"kind":"needs_you","what":"keychain"})",
     AppNotification{"Quillmere can’t read the keychain",
                     "Restart Quillmere (its menu: “Quillmere can’t read the keychain — restart Quillmere”). "
                     "You’re still signed in; nothing was deleted.",
                     "/"}},
    {"open and idle", R"({"kind":"needs_you","what":"open_idle","name":"Acme","folder":"/w"})",
     AppNotification{"Acme: a wake is waiting",
                     "An open session in /w has a wake queued and no background wait. Type anything in it to bring "
                     "it in.",
                     "/"}},
    {"signed out, the route with the raw space",
     R"({"kind":"needs_you","what":"signed_out","space":"personal","name":"Team","message":"  "})",
     AppNotification{"Signed out of Personal",
                     "Sign in again to keep its waits on this " + testing_support::computer + ".",
                     "/teams?again=personal"}},
    {"loop guard with a why", R"({"kind":"needs_you","what":"loop_guard","name":"Acme","why":"CI","sub":"s1"})",
     AppNotification{"Acme: “CI” paused",
                     "It woke its session too often within an hour, which looks like a loop. Review it in Quillmere.",
                     "/waiting?sub=s1"}},
    {"loop guard without a why", R"({"kind":"needs_you","what":"loop_guard","name":"Acme","why":7,"sub":"s1"})",
     AppNotification{"Acme: A subscription paused",
                     "It woke its session too often within an hour, which looks like a loop. Review it in Quillmere.",
                     "/waiting?sub=s1"}},
    {"resume failed", R"({"kind":"needs_you","what":"resume_failed","name":"Acme","message":"It failed."})",
     AppNotification{"Acme: couldn’t resume a session", "It failed.", "/"}},
    {"trigger failure as needs_you", R"({"kind":"needs_you","what":"trigger_failed"})", std::nullopt},
    {"trigger approval as needs_you", R"({"kind":"needs_you","what":"trigger_approval"})", std::nullopt},
    {"store", R"({"kind":"needs_you","what":"store"})", std::nullopt},
    {"new spaces with two names", R"({"kind":"new_spaces","names":["Acme","Beta"]})",
     AppNotification{"New team: Acme, Beta", new_team_body, "/teams"}},
    {"new spaces without names", R"({"kind":"new_spaces"})",
     AppNotification{"New team: ", new_team_body, "/teams"}},
    {"an unknown kind", R"({"kind":"changed"})", std::nullopt},
    {"an empty kind", R"({"kind":""})", std::nullopt},
    {"a kind in another case", R"({"kind":"Wake"})", std::nullopt},
};

// Login gives nothing only when ok is exactly true, otherwise its message goes before the retry
// sentence. Trigger messages are kept untrimmed, but an empty one becomes the Automations
// sentence. Denied steps keep only strings joined by ", ", and an empty list becomes "a step". An
// unknown what, and the needs_you kinds trigger_failed, trigger_approval and store, give nothing.
// new_spaces joins its names with ", ". Kinds match exactly and by case.
TEST(NotificationOf, MakesEachRowOfTheTable) {
    for (const Case& c : cases) {
        const auto notice = quillmere_app::parse_json(c.notice);
        // Every row's text must parse; a parse failure stops the test at that row.
        ASSERT_TRUE(notice) << c.name;
        const auto made = notification_of(*notice);
        // Presence is compared first, so a row that expects nothing fails on any notification
        // made.
        ASSERT_EQ(made.has_value(), c.expected.has_value()) << c.name;
        // Field checks run only when both sides hold a notification.
        if (!made) continue;
        EXPECT_EQ(made->title, c.expected->title) << c.name;
        EXPECT_EQ(made->body, c.expected->body) << c.name;
        EXPECT_EQ(made->route, c.expected->route) << c.name;
    }
}

}  // namespace
