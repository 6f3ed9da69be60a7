// The status report, built in process from prepared state files, and once
// through the real program.

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "resident/local/status.h"
#include "resident/service/list_cache.h"
#include "resident/state/state.h"
#include "resident/tokens/token_store.h"
#include "support/json_text.h"
#include "support/resident_process.h"
#include "support/temp_home.h"
#include "util/json.h"

using resident::Link;
using resident::Links;
using resident::ResidentState;
using testing_support::TempHome;
using testing_support::keys_of;
using testing_support::parse;
using util::Json;

namespace {

// The report's keys in their fixed order; the socket reply adds "v" and "id" after them.
const std::vector<std::string> kSnapshotKeys = {
    "ok",     "version",   "protocol",   "pid",        "startedAt",   "store",     "stay",   "dataDir",       "site",
    "paused", "mark",      "lastWakeAt", "login",      "loginFailed", "newSpaces", "spaces", "subscriptions", "waiting",
    "waits",  "attention", "resuming",   "delivering", "courier",     "firing"};

// A resident state loaded from the given state.json text.
std::shared_ptr<ResidentState> state_with(const TempHome& home, const std::string& file) {
    // Writes the text before loading, so each test starts from exactly this file.
    testing_support::write_file(home.file("state.json"), file);
    return resident::load_state(std::make_shared<resident::FileStore>(home.file("tokens")));
}

// With aggregate initialisation, {"t1", false, true} describes a link that is not connected but is
// paused by the service.
struct LinkSetup {
    std::string space;
    bool connected = false;
    bool service_paused = false;
};

void set_links(ResidentState& state, const std::vector<LinkSetup>& setups) {
    state.links.with([&](Links& links) {
        for (const auto& setup : setups) {
            // Indexing creates the link record for the space if there is none.
            Link& link = links[setup.space];
            link.connected = setup.connected;
            if (setup.service_paused) link.paused = parse(R"({"type": "paused", "reason": "space", "by": "ops"})");
        }
    });
}

// Joins each space row's state with single spaces, giving "" when there are no rows.
std::string space_states(const Json& snapshot) {
    std::string states;
    for (const Json& row : snapshot["spaces"]) {
        if (!states.empty()) states += ' ';
        states += util::json_str(row, "state");
    }
    return states;
}

TEST(Status, KeysInOrderOnAFreshState) {
    TempHome home;
    auto state = state_with(home, "{}");
    const Json snapshot = resident::status(*state);
    EXPECT_EQ(keys_of(snapshot), kSnapshotKeys);
    EXPECT_EQ(snapshot["version"], "0.6.9");
    EXPECT_EQ(snapshot["protocol"], 2);
    EXPECT_EQ(snapshot["pid"], static_cast<std::int64_t>(::getpid()));
    EXPECT_EQ(snapshot["store"], "file");
    EXPECT_EQ(snapshot["dataDir"], home.str());
    // With no grants and nothing paused or pending, the mark is "offline".
    EXPECT_EQ(snapshot["mark"], "offline");
    EXPECT_TRUE(snapshot["lastWakeAt"].is_null());
    EXPECT_EQ(util::dump(snapshot["waits"]), R"({"mine":0,"automations":0,"known":true,"pausedElsewhere":[]})");
    // No courierOff record means the courier is on with off null.
    EXPECT_EQ(util::dump(snapshot["courier"]), R"({"on":true,"off":null,"model":"haiku"})");
    for (const char* empty : {"newSpaces", "spaces", "subscriptions", "attention", "resuming", "delivering", "firing"})
        EXPECT_EQ(snapshot[empty], Json::array()) << empty;
    EXPECT_EQ(snapshot["waiting"], Json::object());
}

TEST(Status, SpaceStatesAndMarks) {
    // One live subscription held in team t1; personal holds nothing.
    const std::string two_spaces = R"({"grants": {"personal": {"slug": "me"}, "t1": {"slug": "acme"}},
        "subs": {"s1": {"space": "t1"}}})";
    struct Case {
        const char* name;
        std::string file;
        std::vector<LinkSetup> links;
        const char* cache;  // the list cache, or nullptr
        const char* states;
        const char* mark;
    };
    // The cases show the mark's order: anything that needs the user (attention, an ended grant, a
    // paused live subscription, a cached pause of a subscription not held here) gives needs_you
    // even while paused, a local pause comes next, and otherwise a space that holds a subscription
    // without a connected link gives offline.
    const Case cases[] = {
        {"nothing at all", "{}", {}, nullptr, "", "offline"},
        {"paused with no space", R"({"paused": {"at": 1}})", {}, nullptr, "", "paused"},
        {"attention with no space", R"({"attention": [{"what": "store"}]})", {}, nullptr, "", "needs_you"},
        {"both connected", two_spaces, {{"personal", true}, {"t1", true}}, nullptr, "connected connected", "connected"},
        {"idle space leaves the mark", two_spaces, {{"t1", true}}, nullptr, "idle connected", "connected"},
        {"held but down", two_spaces, {{"personal", true}}, nullptr, "connected offline", "offline"},
        {"service pause is not offline", two_spaces, {{"t1", false, true}}, nullptr, "idle paused", "connected"},
        {"paused here",
         R"({"grants": {"personal": {}}, "paused": {"at": 1}})",
         {{"personal", true}},
         nullptr,
         "connected",
         "paused"},
        {"an ended space needs you even while paused",
         R"({"grants": {"personal": {"ended": 5, "endedAt": 5}}, "paused": {"at": 1}})",
         {{"personal", true}},
         nullptr,
         "ended",
         "needs_you"},
        {"live subscription paused",
         R"({"grants": {"personal": {}}, "subs": {"s1": {"space": "personal",
            "paused": {"by": "x"}}}})",
         {{"personal", true}},
         nullptr,
         "connected",
         "needs_you"},
        {"ended subscription paused",
         R"({"grants": {"personal": {}}, "subs": {"s1": {"space": "personal",
            "paused": {"by": "x"}, "ended": 3}}})",
         {{"personal", true}},
         nullptr,
         "connected",
         "connected"},
        {"elsewhere is not held",
         R"({"grants": {"personal": {}}, "subs": {"s1": {"space": "personal",
            "elsewhere": true}}})",
         {},
         nullptr,
         "idle",
         "connected"},
        {"paused elsewhere",
         R"({"grants": {"personal": {}}})",
         {{"personal", true}},
         R"({"personal": {"ids": ["x"], "paused": [{"space": "personal", "id": "x"}]}})",
         "connected",
         "needs_you"},
        {"paused but held here",
         R"({"grants": {"personal": {}}, "subs": {"x": {"space": "personal"}}})",
         {{"personal", true}},
         R"({"personal": {"ids": ["x"], "paused": [{"space": "personal", "id": "x"}]}})",
         "connected",
         "connected"},
    };
    for (const auto& c : cases) {
        TempHome home;
        auto state = state_with(home, c.file);
        set_links(*state, c.links);
        // The list cache is set under its own lock before the report is built.
        if (c.cache != nullptr) state->list_cache.with([&](Json& cache) { cache = parse(c.cache); });
        const Json snapshot = resident::status(*state);
        EXPECT_EQ(space_states(snapshot), c.states) << c.name;
        EXPECT_EQ(snapshot["mark"], c.mark) << c.name;
    }
}

TEST(Status, SpaceRowsCarryTheGrantAndTheConnection) {
    TempHome home;
    auto state = state_with(home, R"({"grants": {"t1": {"slug": "acme", "name": "Acme", "grantId": "g1",
        "install": "i1", "connectedAt": 10, "store": "file", "extra": 1}, "personal": null},
        "subs": {"a": {"space": "t1"}, "b": {"space": "t1", "ended": 1}, "c": {"space": "t1", "elsewhere": false}},
        "queue": [{"space": "t1", "sub": "a"}, {"space": "t1", "takenAt": null}, {"space": "t1", "takenAt": 4}]})");
    state->links.with([](Links& links) {
        Link& link = links["t1"];
        link.connected = true;
        link.token = "tok";
        link.valid_until = 99;
        link.refreshes = 3;
        link.last_error = "it broke";
    });
    // Rows follow the grants' order, so t1 comes before personal.
    const Json spaces = resident::status(*state)["spaces"];
    ASSERT_EQ(spaces.size(), 2u);
    // Row fields come from the grant and from the link, with socket taken from connected and
    // tokenExpiresAt from valid_until; held counts a and c but not the ended b, queued counts the
    // two untaken items, and the token and extra are left out.
    EXPECT_EQ(util::dump(spaces[0]),
              util::dump(parse(R"({"space": "t1", "slug": "acme", "name": "Acme", "grantId": "g1", "install": "i1",
                  "connectedAt": 10, "ended": null, "endedAt": null, "socket": true, "state": "connected",
                  "store": "file", "tokenExpiresAt": 99, "refreshes": 3, "paused": null, "lastError": "it broke",
                  "held": 2, "queued": 2})")));
    // A grant without a connection record; its store defaults to the keychain.
    EXPECT_EQ(util::dump(spaces[1]),
              util::dump(parse(R"({"space": "personal", "slug": null, "name": null, "grantId": null,
                  "install": null, "connectedAt": null, "ended": null, "endedAt": null, "socket": false,
                  "state": "idle", "store": "keychain", "tokenExpiresAt": null, "refreshes": 0, "paused": null,
                  "lastError": null, "held": 0, "queued": 0})")));
}

TEST(Status, SubscriptionRowsCopyTheRecord) {
    TempHome home;
    auto state = state_with(home, R"({"grants": {"personal": {}},
        "subs": {"s1": {"kind": "wait", "id": "old", "space": "personal", "resume": {"folder": "/f", "path": "/bin"}},
                 "s2": {"space": "personal", "queued": 9, "ended": 7}},
        "queue": [{"sub": "s1"}, {"sub": "s1", "takenAt": 3}, {"sub": "s1"}],
        "courierOff": {"at": 1, "by": "me"}})");
    const Json rows = resident::status(*state)["subscriptions"];
    ASSERT_EQ(rows.size(), 2u);
    // The record's own keys come first and queued, resumable and couriered are appended; id is
    // overwritten in place with the key, so "old" becomes "s1".
    EXPECT_EQ(keys_of(rows[0]),
              (std::vector<std::string>{"kind", "id", "space", "resume", "queued", "resumable", "couriered"}));
    EXPECT_EQ(rows[0]["id"], "s1");
    // Of the three items for s1 one was taken, so two are queued.
    EXPECT_EQ(rows[0]["queued"], 2);
    // The report's copy of resume leaves out path.
    EXPECT_EQ(util::dump(rows[0]["resume"]), R"({"folder":"/f"})");
    // courierOff holds a record, so the courier reason is "off".
    EXPECT_EQ(rows[0]["couriered"]["why"], "off");
    // An ended record: its own "queued" is replaced in place, both explanations are null.
    EXPECT_EQ(keys_of(rows[1]), (std::vector<std::string>{"space", "queued", "ended", "id", "resumable", "couriered"}));
    EXPECT_EQ(rows[1]["queued"], 0);
    EXPECT_TRUE(rows[1]["resumable"].is_null() && rows[1]["couriered"].is_null());
    // The record in the state keeps its path.
    EXPECT_TRUE(state->with_state([](resident::PersistedState& s) { return s.subs["s1"]["resume"].contains("path"); }));
}

TEST(Status, CountsFromTheListCacheAndTheLocalRecords) {
    struct Case {
        const char* name;
        const char* file;
        const char* cache;
        const char* waits;
    };
    // mine counts local non-ended, non-trigger subscriptions in granted spaces plus cached ids not
    // already local, each once; automations counts local triggers and cached ones; known is true
    // only when every grant, ended or not, has a cache entry.
    const Case cases[] = {
        {"no cache entry yet", R"({"grants": {"personal": {}}, "subs": {"a": {"space": "personal"},
            "g": {"space": "personal", "kind": "trigger"}, "e": {"space": "personal", "ended": 1},
            "o": {"space": "nowhere"}}})",
         "{}", R"({"mine":1,"automations":1,"known":false,"pausedElsewhere":[]})"},
        {"an id in the cache and here counts once",
         R"({"grants": {"personal": {}}, "subs": {"a": {"space": "personal"}}})",
         R"({"personal": {"ids": ["a", "b", 3, "b"], "triggers": ["g1"], "at": 1}})",
         R"({"mine":2,"automations":1,"known":true,"pausedElsewhere":[]})"},
        {"an ended grant without an entry keeps it unknown", R"({"grants": {"personal": {}, "t1": {"ended": 1}}})",
         R"({"personal": {"ids": "x"}})", R"({"mine":0,"automations":0,"known":false,"pausedElsewhere":[]})"},
        {"entries of spaces without a grant do not count", R"({"grants": {}})",
         R"({"t9": {"ids": ["z"], "paused": [{"id": "z"}]}})",
         R"({"mine":0,"automations":0,"known":true,"pausedElsewhere":[]})"},
        {"paused elsewhere is copied as it is", R"({"grants": {"personal": {}}, "subs": {"h": {"space": "personal"}}})",
         R"({"personal": {"paused": [{"space": "personal", "id": "h"}, {"space": "personal", "id": "p", "why": "w"},
             {"why": "no id"}]}})",
         R"({"mine":1,"automations":0,"known":true,"pausedElsewhere":[{"space":"personal","id":"p","why":"w"},{"why":"no id"}]})"},
    };
    for (const auto& c : cases) {
        TempHome home;
        auto state = state_with(home, c.file);
        state->list_cache.with([&](Json& cache) { cache = parse(c.cache); });
        EXPECT_EQ(util::dump(resident::status(*state)["waits"]), c.waits) << c.name;
    }
}

TEST(Status, RegistersAndTimes) {
    TempHome home;
    auto state = state_with(home, R"({"wakelog": [{"at": 50}, {"at": 40}], "courierOff": null})");
    state->in_flight.with([](resident::InFlight& m) {
        m["personal:A"] = 0;
        m["personal:B"] = 77;
    });
    state->couriers.with([](resident::KeySet& s) { s.insert("personal:B"); });
    state->trigger_firings.with([](resident::KeySet& s) { s.insert("gtrigger1"); });
    state->wait_holds.with([](resident::LocalWaitHolds& h) { h["w1"] = 2; });
    state->offered_spaces.with([](std::vector<Json>& v) { v.push_back(parse(R"({"id": "t5", "name": "Five"})")); });
    state->login_failed.with([](std::optional<Json>& f) { f = parse(R"({"message": "no"})"); });

    // personal:B is in couriers, so it is reported under delivering rather than resuming.
    Json snapshot = resident::status(*state);
    EXPECT_EQ(util::dump(snapshot["resuming"]), R"(["personal:A"])");
    EXPECT_EQ(util::dump(snapshot["delivering"]), R"(["personal:B"])");
    EXPECT_EQ(util::dump(snapshot["firing"]), R"(["gtrigger1"])");
    EXPECT_EQ(util::dump(snapshot["waiting"]), R"({"w1":2})");
    EXPECT_EQ(util::dump(snapshot["newSpaces"]), R"([{"id":"t5","name":"Five"}])");
    EXPECT_EQ(util::dump(snapshot["loginFailed"]), R"({"message":"no"})");
    EXPECT_TRUE(snapshot["login"].is_null());
    // The newest wake log entry is the last one appended.
    EXPECT_EQ(snapshot["lastWakeAt"], 40);
    state->service_wake_times.with([](resident::ServiceWakeTimes& t) { t["personal"] = 45; });
    // Once a service wake time of 45 is recorded for personal, it is reported instead of the log's
    // 40.
    EXPECT_EQ(resident::status(*state)["lastWakeAt"], 45);
}

TEST(Status, ListCachePutsAreCountedByTheReport) {
    TempHome home;
    auto state = state_with(home, R"({"grants": {"personal": {}}})");
    // b is cached as paused and not held here, which makes the mark needs_you.
    resident::cache_own_subscriptions(*state, "personal", parse(R"([{"id": "a"}, {"id": "b", "state": "paused"}])"));
    resident::cache_put(*state, "personal", "triggers", parse(R"(["g1"])"));
    const Json snapshot = resident::status(*state);
    EXPECT_EQ(snapshot["waits"]["mine"], 2);
    EXPECT_EQ(snapshot["waits"]["automations"], 1);
    EXPECT_EQ(snapshot["mark"], "needs_you");
}

// ---------------------------------------------------------------- the real program

TEST(StatusOp, AnswersTheReportOverTheSocket) {
    TempHome home;
    testing_support::write_file(home.file("state.json"), R"({"grants": {"personal": {"slug": "me"}},
        "subs": {"s1": {"space": "personal", "kind": "wait"}}, "attention": [{"id": "a1", "what": "store"}]})");
    // Starts the actual resident in the temporary home and talks to it over its socket.
    testing_support::Program resident(home.path(), testing_support::resident_options({}));
    auto client = testing_support::Client::connect(testing_support::socket_in(home.path()));
    ASSERT_TRUE(client);
    // The reply echoes the request's v and id after the report keys.
    const Json reply = client->request(parse(R"({"op": "status", "v": 2, "id": 4})"));
    std::vector<std::string> expected = kSnapshotKeys;
    expected.push_back("v");
    expected.push_back("id");
    EXPECT_EQ(keys_of(reply), expected);
    EXPECT_EQ(reply["pid"], resident.pid());
    // The store notice in attention makes the mark needs_you, and personal holds s1 with no
    // connected link, so its row reads offline.
    EXPECT_EQ(reply["mark"], "needs_you");
    EXPECT_EQ(space_states(reply), "offline");
    EXPECT_EQ(reply["subscriptions"][0]["id"], "s1");
    EXPECT_EQ(reply["id"], 4);
}

}  // namespace
