/*
 * Checks that the tray menu and tray look are built from a status JSON. A table of statuses, each
 * with its expected leading rows and look, runs under a fixed clock and time zone. Each menu is
 * flattened to one text row per item, so whole menus compare as string vectors. A second test
 * feeds only update lines and checks the row just above Quit.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "support/computer_words.h"
#include "support/scoped_env.h"
#include "tray/tray.h"
#include "util/addresses.h"

namespace {

namespace tray = quillmere_app::tray;
using quillmere_app::Json;
using testing_support::ScopedEnv;

// 2024-06-15 12:00 in the pinned zone, three hours east of UTC.
constexpr std::time_t noon = 1718442000;
constexpr const char* zone = "QMT-3";

// One row per line: "id = text", with "(off)" for a disabled item, "[ ]" or
// "[x]" for a check item, "•" for the attention image and "---" for a separator.
std::vector<std::string> rows(const std::vector<tray::MenuItem>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) {
        // A separator's id and text take no part in the comparison.
        if (item.kind == tray::ItemKind::separator) {
            out.push_back("---");
            continue;
        }
        std::string row = item.id + " = ";
        if (item.kind == tray::ItemKind::check) row += item.checked ? "[x] " : "[ ] ";
        row += item.text;
        if (!item.enabled) row += " (off)";
        // Markers go around the text in a fixed place, so a row shows the item's kind, enabled
        // state and image at once.
        if (item.attention_image) row += " •";
        out.push_back(row);
    }
    return out;
}

// The idle update line is enabled, so the tail's check_updates row carries no (off).
const quillmere_app::update::MenuLine check_line{true, "Check for updates…"};

// These fixed rows end every menu. The pause item is disabled when there is no status, and it is
// checked only when the case says paused.
std::vector<std::string> tail(bool status, bool paused) {
    return {"---",
            "open:/ = Open Quillmere",
            std::string("pause = ") + (paused ? "[x]" : "[ ]") + " Pause wakes on this " + testing_support::computer +
                (status ? "" : " (off)"),
            "settings = Quillmere settings on " + util::site_host(),
            "---",
            "check_updates = Check for updates…",
            "quit = Quit Quillmere"};
}

struct Case {
    const char* name;
    std::optional<const char*> status;  // JSON; none: no status
    std::vector<std::string> top;       // the rows before the fixed part
    tray::Look look;
    // Only the paused-over-offline case sets this. It must agree with the status's paused member,
    // since the expected tail takes it from here while the menu reads the status.
    bool paused = false;
};

// Worked times against noon: 1718431500999 ms truncates to 1718431500 s, 10500 s before noon,
// hence 09:05 local; 1718400600000 ms is 41400 s before, hence 00:30. Other rules the rows pin
// down: an ended space adds no team and no held count, and a negative or non-whole held value is
// ignored. A space with id personal is labelled Personal whatever its name. An empty name falls
// back to the slug, then the id. At most four rows appear between the separator and the tail.
const Case cases[] = {
    {"no status",
     std::nullopt,
     {"head = Quillmere · can’t reach its background process (off)"},
     {"tray-offline.png", "Quillmere — Not running"}},
    {"offline without a space",
     R"({"mark":"offline","spaces":[],"waits":{"mine":3,"known":true}})",
     {"head = Quillmere · not signed in (off)", "---", "login = Sign in with Dovralin…"},
     {"tray-offline.png", "Quillmere — Offline"}},
    {"no mark and no spaces member",
     R"({"mark":7})",
     {"head = Quillmere · not signed in (off)", "---", "login = Sign in with Dovralin…"},
     {"tray-offline.png", "Quillmere — Not running"}},
    {"paused wins over offline",
     R"({"mark":"paused","paused":{"at":1,"by":"x"},"spaces":[{"state":"offline"},{"state":"connected"}],
         "waits":{"mine":0,"known":false}})",
     {"head = Quillmere · wakes paused on this " + testing_support::computer + " (off)"},
     {"tray-paused.png", "Quillmere — Paused on this " + testing_support::computer},
     true},
    {"offline reconnecting",
     R"({"mark":"needs_you","paused":null,"spaces":[{"state":"connected"},{"state":"offline"}],
         "waits":{"mine":0,"known":true}})",
     {"head = Quillmere · offline, reconnecting (off)", "sub = No agent waiting (off)"},
     {"tray-needs-you.png", "Quillmere — Needs you"}},
    {"one team, the sum of held without waits",
     R"({"mark":"connected","spaces":[{"state":"connected","held":2},{"state":"ended","held":5}]})",
     {"head = Quillmere · connected to 1 team (off)", "sub = 2 agents waiting (off)", "---",
      "connect: = Signed out of  — sign in again… •"},
     {"tray-connected.png", "Quillmere — Connected"}},
    {"three teams, held that are not counts",
     R"({"mark":"connected","spaces":[{"held":1},{"state":"idle","held":-4},{"state":"connected","held":1.5}]})",
     {"head = Quillmere · connected to 3 teams (off)", "sub = 1 agent waiting (off)"},
     {"tray-connected.png", "Quillmere — Connected"}},
    {"a last wake earlier today, local time",
     R"({"mark":"connected","spaces":[{"state":"connected"}],"waits":{"mine":2,"known":false},
         "lastWakeAt":1718431500999})",
     {"head = Quillmere · connected to 1 team (off)", "sub = 2 agents waiting · last wake 09:05 (off)"},
     {"tray-connected.png", "Quillmere — Connected"}},
    {"a last wake just after local midnight",
     R"({"mark":"connected","spaces":[{"state":"connected"}],"waits":{"mine":0,"known":false},
         "lastWakeAt":1718400600000})",
     {"head = Quillmere · connected to 1 team (off)", "sub = last wake 00:30 (off)"},
     {"tray-connected.png", "Quillmere — Connected"}},
    {"a last wake on another day",
     R"({"mark":"connected","spaces":[{"state":"connected"}],"waits":{"mine":0,"known":false},
         "lastWakeAt":1701756300000})",
     {"head = Quillmere · connected to 1 team (off)", "sub = last wake 5 Dec (off)"},
     {"tray-connected.png", "Quillmere — Connected"}},
    {"a last wake before the epoch, a last wake that is not whole",
     R"({"spaces":[],"lastWakeAt":-1500})",
     {"head = Quillmere · not signed in (off)", "sub = last wake 1 Jan (off)", "---",
      "login = Sign in with Dovralin…"},
     {"tray-offline.png", "Quillmere — Not running"}},
    {"five held entries: four lines, nothing else",
     R"({"mark":"needs_you","spaces":[{"state":"ended","space":"t1"}],"attention":[
         {"id":"a1","what":"held","agent":{"name":"Builder"}},{"id":"a2","what":"approval","folder":"/w/api//"},
         {"id":"a3","what":"open_idle","folder":"/"},{"id":"a4","what":"resume_failed"},
         {"id":"a5","what":"trigger_failed"}],
         "subscriptions":[{"id":"s1","paused":{"at":1},"ended":null}]})",
     {"head = Quillmere · not signed in (off)", "---", "attn:a1 = Builder needs you — open it •",
      "attn:a2 = api needs you — open it •", "attn:a3 = A session needs you — open it •",
      "attn:a4 = A session needs you — open it •"},
     {"tray-needs-you.png", "Quillmere — Needs you"}},
    {"a failed sign-in, keychain twice, a store entry, an unknown what, a repeated id",
     R"({"mark":"needs_you","spaces":[{"state":"connected"}],"loginFailed":{"space":"t2","message":"x"},
         "attention":[{"id":"k1","what":"keychain"},{"id":"k2","what":"keychain"},{"id":"s","what":"store"},
                      {"id":"s","what":"loop_guard","agent":{"name":""},"folder":"/w/web"}]})",
     {"head = Quillmere · connected to 1 team (off)", "sub = No agent waiting (off)", "---",
      "connect:t2 = Sign-in didn’t finish — try again… •",
      "restart = Quillmere can’t read the keychain — restart Quillmere •",
      "attn:s = Signed in with another Quillmere — nothing was ended •"},
     {"tray-needs-you.png", "Quillmere — Needs you"}},
    {"a failed sign-in for no space, an entry without id or known what",
     R"({"spaces":[{"state":"connected"}],"loginFailed":{"space":null},"attention":[{"what":"odd"}]})",
     {"head = Quillmere · connected to 1 team (off)", "sub = No agent waiting (off)", "---",
      "login = Sign-in didn’t finish — try again… •",
      "attn: = A session needs you •"},
     {"tray-offline.png", "Quillmere — Not running"}},
    {"spaces ended: labels, no login item",
     R"({"mark":"needs_you","spaces":[{"state":"ended","space":"personal","name":"Mine"},
         {"state":"ended","space":"t1","name":"","slug":"acme"},{"state":"ended","space":"t2","name":"Beta"},
         {"state":"ended","space":"t3"},{"state":"ended","space":"t4"}]})",
     {"head = Quillmere · not signed in (off)", "---", "connect:personal = Signed out of Personal — sign in again… •",
      "connect:t1 = Signed out of acme — sign in again… •", "connect:t2 = Signed out of Beta — sign in again… •",
      "connect:t3 = Signed out of t3 — sign in again… •"},
     {"tray-needs-you.png", "Quillmere — Needs you"}},
    {"paused subscriptions here and elsewhere",
     R"({"spaces":[{"state":"connected"}],"subscriptions":[
         {"id":"s1","why":"CI on main","paused":{"at":1}},{"id":"s2","paused":{"at":1},"ended":5},
         {"id":"s3","paused":null},{"id":"s4","why":"","folder":"/w/docs","paused":{"at":1},"ended":null}],
         "waits":{"mine":1,"known":true,"pausedElsewhere":[{"id":"s9","agent":{"name":"Other"}}]}})",
     {"head = Quillmere · connected to 1 team (off)", "sub = 1 agent waiting (off)", "---",
      "open:/waiting?sub=s1 = “CI on main” paused — it woke too often •",
      "open:/waiting?sub=s4 = docs paused — it woke too often •",
      "open:/waiting?sub=s9 = Other paused — it woke too often •"},
     {"tray-offline.png", "Quillmere — Not running"}},
    {"new spaces",
     R"({"spaces":[{"state":"connected"}],"newSpaces":[{"id":"personal","name":"Me","new":true},
         {"id":"t5","name":"Gamma","new":true},{"id":"t6","name":"","new":true},{"id":"t7","name":"Old","new":false},
         {"id":8,"name":"Odd","new":true}]})",
     {"head = Quillmere · connected to 1 team (off)", "sub = No agent waiting (off)", "---",
      "connect:personal = Personal — Connect…",
      "connect:t5 = New team: Gamma — Connect…", "connect:t6 = New team: t6 — Connect…"},
     {"tray-offline.png", "Quillmere — Not running"}},
};

// The table also fixes these rules: two keychain entries give a single restart row, and of two
// entries sharing id s only one row appears. A subscription that has ended or has a null pause is
// left out. A subscription with an empty why is named by the last part of its folder, with
// trailing slashes ignored.
TEST(TrayMenu, BuildsEveryRowAndTheLookFromTheStatus) {
    // TZ changes for this test only; tzset makes the C library reread it before menu() formats
    // local times.
    ScopedEnv tz("TZ", zone);
    ::tzset();
    for (const Case& c : cases) {
        std::optional<Json> status;
        if (c.status) status = quillmere_app::parse_json(*c.status);
        // Guards the table itself: a case whose status text fails to parse stops here instead of
        // passing as no status.
        ASSERT_TRUE(!c.status || status) << c.name;
        // The expected menu is the case's top rows followed by the fixed tail. The tail's pause
        // row follows whether a status parsed and the case's paused flag.
        std::vector<std::string> expected = c.top;
        for (auto& row : tail(status.has_value(), c.paused)) expected.push_back(row);
        // noon is passed as the current time, so a last-wake row shows a clock time for the same
        // local day and a day and month for any other day.
        EXPECT_EQ(rows(tray::menu(status, check_line, noon)), expected) << c.name;
        // The look follows the mark: a status whose mark is missing or not a known string shows as
        // Not running even when it has connected spaces.
        EXPECT_EQ(tray::look(status), c.look) << c.name;
    }
}

// The menu shows the update line's text and enabled flag unchanged. The item's id is update for
// the installing lines and check_updates for the others, whether or not the line is enabled.
TEST(TrayMenu, TakesTheUpdateLineAsGiven) {
    struct Case {
        bool enabled;
        const char* text;
        const char* row;
    };
    const Case cases[] = {
        {false, "Installing Quillmere 0.7.0…", "update = Installing Quillmere 0.7.0… (off)"},
        {true, "Install Quillmere 0.7.0 and restart", "update = Install Quillmere 0.7.0 and restart"},
        {false, "Checking for updates…", "check_updates = Checking for updates… (off)"},
        {false, "Quillmere runs from its disk image: drag it to Applications to update it.",
         "check_updates = Quillmere runs from its disk image: drag it to Applications to update it. (off)"},
    };
    for (const Case& c : cases) {
        // With no status, the only row that varies is the update row, second from the end just
        // above Quit.
        const auto menu = rows(tray::menu(std::nullopt, {c.enabled, c.text}, noon));
        EXPECT_EQ(menu[menu.size() - 2], c.row);
    }
}

}  // namespace
