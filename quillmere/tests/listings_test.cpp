// The listing ops in process, against the local stand-in of the service,
// with spaces signed in through op "adopt".

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "resident/local/listings.h"
#include "resident/local/ops.h"
#include "resident/state/state.h"
#include "resident/tokens/token_store.h"
#include "resident/wakes/sessions.h"
#include "support/fake_rest.h"
#include "support/fake_service.h"
#include "support/json_text.h"
#include "support/wake_state.h"
#include "support/run_async.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "util/build_config.h"
#include "util/env.h"

using testing_support::FakeRequest;
using testing_support::FakeResponse;
using testing_support::FakeRest;
using testing_support::FakeService;
using testing_support::run_async;
using testing_support::ScopedEnv;
using testing_support::TempHome;
using testing_support::keys_of;
using testing_support::parse;
using util::Json;

namespace {

// Used both as QUILLMERE_SITE and as each grant's site.
const std::string kSite = "http://127.0.0.1:9";
// The message a space gets when its endpoint answers with something that isn't HTTP (see
// `offline`).
const std::string kUnreachable = "The Quillmere service cannot be reached.";

std::vector<std::string> ids_of(const Json& list, std::string_view key = "id") {
    std::vector<std::string> ids;
    for (const Json& entry : list) ids.push_back(util::json_str(entry, key));
    return ids;
}

// The same JSON, with "v" and "id" of the dispatcher's reply left out.
Json without_envelope(Json reply) {
    // handle_op adds these two envelope fields. Dropping them lets whole replies be compared as
    // text.
    reply.erase("v");
    reply.erase("id");
    return reply;
}

class Listings : public ::testing::Test {
protected:
    // Members are built in declaration order, so the three ScopedEnv are in place before
    // load_state runs, and fake_ exists before its url() is read.
    Listings()
        : service_env_("QUILLMERE_SERVICE", fake_.url()),
          site_env_("QUILLMERE_SITE", kSite),
          computer_env_("QUILLMERE_COMPUTER", "box"),
          state_(resident::load_state(std::make_shared<resident::FileStore>(home_.file("tokens")))) {
        std::filesystem::create_directories(home_.file("tokens"));
    }

    // The op name is also written into the request, as the dispatcher's callers would send it.
    // run_async runs the coroutine to completion.
    Json op(const std::string& name, Json request = Json::object()) {
        request["op"] = name;
        return without_envelope(run_async(resident::handle_op(state_, name, request)).reply);
    }

    void adopt(const std::string& space) {
        // "personal" is named "Personal" and any other space "Team <space>". Those names are what
        // listings show as "team".
        Json grant = Json::object({{"space", space},
                                   {"name", space == "personal" ? "Personal" : "Team " + space},
                                   {"resource", fake_.url()},
                                   {"clientId", "client-1"},
                                   {"site", kSite}});
        // The access token comes from FakeRest, so REST calls for this space are accepted; it
        // expires an hour after now.
        Json reply = op("adopt", Json::object({{"grant", grant},
                                               {"refreshToken", "refresh-" + space},
                                               {"accessToken", rest_.issue_token(space)},
                                               {"expiresAt", util::now_ms() + 3'600'000}}));
        ASSERT_EQ(reply["ok"], true) << reply.dump();
    }

    void end_grant(const std::string& space) {
        // A grant marked ended makes its space "signed_out": waits and history don't ask the
        // service for it, but still show its local records.
        state_->with_state([&](resident::PersistedState& s) { s.grants[space]["ended"] = 1; });
    }

    void keep(const std::string& id, Json record) {
        // The saves asked for so far prune old records: kept ones come after.
        testing_support::wait_for_writes(*state_);
        // Records go straight into persisted state without any op, so only the listing ops under
        // test read them.
        state_->with_state([&](resident::PersistedState& s) { s.subs[id] = std::move(record); });
    }
    void log_wake(Json entry) {
        state_->with_state([&](resident::PersistedState& s) { s.wakelog.push_back(std::move(entry)); });
    }
    void enqueue(Json item) {
        state_->with_state([&](resident::PersistedState& s) { s.queue.push_back(std::move(item)); });
    }

    static std::string base(const std::string& space) {
        // Personal requests go under /v1/personal, teams under /v1/t/<space>.
        return space == "personal" ? "/v1/personal" : "/v1/t/" + space;
    }
    // Every request under the space's endpoint gets a broken answer.
    void offline(const std::string& space, const std::string& endpoint) {
        // The "*" method catches every request under the prefix. The raw text is not an HTTP
        // response, which the listings report as kUnreachable and state "offline".
        fake_.route_prefix("*", base(space) + endpoint, [](const FakeRequest&) {
            FakeResponse response;
            response.raw = "garbage\r\n\r\n";
            return response;
        });
    }
    void answer(const std::string& space, const std::string& endpoint, FakeResponse response) {
        // The response is copied into the route, so every request gets the same answer.
        fake_.route_prefix("*", base(space) + endpoint, [response](const FakeRequest&) { return response; });
    }

    std::vector<std::string> targets() {
        // Clears after reading, so each call returns only the requests made since the last one.
        std::vector<std::string> out;
        for (const auto& request : fake_.requests()) out.push_back(request.target);
        fake_.clear_requests();
        return out;
    }

    // The "changed" events sent while `action` runs.
    int changes_during(const std::function<void()>& action) {
        // Subscribing before `action` means no event is missed. The marker sent afterwards bounds
        // the count, so only events sent during `action` are counted; receives without an event
        // are skipped.
        auto receiver = state_->change_channel.subscribe();
        action();
        state_->change_channel.send(Json::object({{"event", "marker"}}));
        return run_async([](resident::Broadcast::Receiver r) -> boost::asio::awaitable<int> {
            int count = 0;
            while (true) {
                auto got = co_await r.receive();
                if (!got.event) continue;
                const std::string event = util::json_str(*got.event, "event");
                if (event == "marker") co_return count;
                if (event == "changed") ++count;
            }
        }(std::move(receiver)));
    }

    TempHome home_;
    FakeService fake_;
    FakeRest rest_{fake_};
    ScopedEnv service_env_;
    ScopedEnv site_env_;
    ScopedEnv computer_env_;
    std::shared_ptr<resident::ResidentState> state_;
};

// ------------------------------------------------------------------ waits

TEST_F(Listings, WaitsWithoutSpaces) {
    // With no grants, both ops succeed with empty lists. "mine" defaults to true, and "computer"
    // comes from QUILLMERE_COMPUTER.
    EXPECT_EQ(util::dump(op("waits")), R"({"ok":true,"entries":[],"teams":[],"mine":true,"computer":"box"})");
    EXPECT_EQ(util::dump(op("triggers")), R"({"ok":true,"triggers":[],"errors":[]})");
}

TEST_F(Listings, WaitsMergeTheServiceWithThisComputer) {
    adopt("personal");
    // Held on "box", the same name as QUILLMERE_COMPUTER, so the listing treats it as held here.
    rest_.add_subscription("personal", parse(R"({"id":"w-one","kind":"wait","why":"ci green","mine":true,
        "state":"live","createdAt":100,"session":{"id":"S1","folder":"/src/a"},"ownerName":"Ann",
        "holder":{"client":"quillmere","computer":"box","version":"0.6.0","channel":"socket","since":90}})"));
    rest_.add_subscription("personal", parse(R"({"id":"w-five","mine":true,"state":"paused","pausedReason":"flaky",
        "pausedAt":5,"createdAt":500,"lastVia":{"client":"quillmere","computer":"other-box","since":1}})"));
    // Kept locally with another "why" and createdAt, to show which side wins.
    keep("w-one", parse(R"({"space":"personal","kind":"wait","session":"S1","why":"local why","createdAt":99})"));
    // A live local wait the reachable service doesn't list; it doesn't appear in the entries.
    keep("w-three", parse(R"({"space":"personal","kind":"wait","createdAt":300})"));
    // Ended here and not listed by the service, so its entry comes from this record alone.
    keep("w-four", parse(R"({"space":"personal","kind":"subscription","createdAt":400,"ended":450,"endedWhy":"event"})"));
    keep("w-five", parse(R"({"space":"personal","kind":"subscription","elsewhere":true,"createdAt":500})"));
    // A trigger record, which the waits listing leaves out.
    keep("g-trigger", parse(R"({"space":"personal","kind":"trigger","createdAt":600})"));
    // One queue item for w-one gives that entry "queued": 1.
    enqueue(parse(R"({"id":"d1","space":"personal","sub":"w-one","session":"S1","at":1,"takenAt":null})"));

    const Json reply = op("waits");
    EXPECT_EQ(util::dump(reply["teams"]), R"([{"space":"personal","name":"Personal","state":"ok","message":null}])");
    const Json& entries = reply["entries"];
    // Sorted by createdAt, newest first: 500, 400, then w-one's 100 from the service rather than
    // the local 99.
    ASSERT_EQ(ids_of(entries), (std::vector<std::string>{"w-five", "w-four", "w-one"}));

    // Listed by the service and held here: the service's values, this
    // computer's count, and a "via" that says it is held here.
    const Json& one = entries[2];
    const std::vector<std::string> view_keys = {
        "id", "space", "team", "kind", "why", "agent", "session", "folder", "delivery", "createdAt",
        "expiresAt", "wakesTotal", "lastWakeAt", "queued", "paused", "ended", "endedWhy", "filter",
        "sources", "wait", "timer", "combine", "who", "via", "remote"};
    const auto keys = keys_of(one);
    // The first 25 keys keep this order; "local" comes last.
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 25), view_keys);
    EXPECT_EQ(keys.back(), "local");
    // The service's "why" wins over the local one.
    EXPECT_EQ(one["why"], "ci green");
    EXPECT_EQ(one["team"], "Personal");
    EXPECT_EQ(one["folder"], "/src/a");
    EXPECT_EQ(one["queued"], 1);
    EXPECT_EQ(one["remote"], true);
    EXPECT_EQ(util::dump(one["who"]), R"({"name":"Ann","mine":true})");
    // Held on this computer, so the version becomes this build's and "here" is true, while "since"
    // stays the service's 90.
    EXPECT_EQ(util::dump(one["via"]), std::string(R"({"client":"quillmere","computer":"box","version":")") +
                                          util::build::version +
                                          R"(","channel":"socket","held":true,"since":90,"here":true})");

    // Held on another computer: the service's "via" stays.
    const Json& five = entries[0];
    // Seen only through lastVia on another computer, so "held" is false and version, channel and
    // since are null.
    EXPECT_EQ(util::dump(five["via"]),
              R"({"client":"quillmere","computer":"other-box","version":null,"channel":null,"held":false,"since":null,"here":false})");
    // Built from the service's pausedReason and pausedAt.
    EXPECT_EQ(util::dump(five["paused"]), R"({"reason":"flaky","at":5})");
    EXPECT_EQ(five["elsewhere"], true);
    EXPECT_EQ(five["local"], true);

    // Ended here and not listed: shown from this computer alone.
    const Json& four = entries[1];
    const auto four_keys = keys_of(four);
    // Local-only entries open with space, team, who and id, an order unlike the listed ones.
    EXPECT_EQ(std::vector<std::string>(four_keys.begin(), four_keys.begin() + 4),
              (std::vector<std::string>{"space", "team", "who", "id"}));
    EXPECT_EQ(four["ended"], 450);
    // Without a service entry, the owner's name is null while "mine" stays true.
    EXPECT_EQ(util::dump(four["who"]), R"({"name":null,"mine":true})");
    EXPECT_FALSE(four.contains("remote"));
    EXPECT_EQ(four["via"]["here"], true);

    // The listing fed the list cache with the live own subscriptions.
    const Json cached = state_->list_cache.with([](resident::ListCache& c) { return c["personal"]; });
    // Ids come in the order the service listed them; the locally ended w-four isn't among them.
    EXPECT_EQ(util::dump(cached["ids"]), R"(["w-one","w-five"])");
}

TEST_F(Listings, WaitsReportEachSpacesOutcome) {
    // "gone" is ended and each other team gets its own kind of answer, while personal answers
    // normally.
    for (const char* space : {"personal", "acme", "beta", "gamma", "gone"}) adopt(space);
    end_grant("gone");
    offline("acme", "/subscriptions");
    answer("beta", "/subscriptions", FakeResponse::json(403, Json::object({{"message", "Not yours."}})));
    // A 403 with an empty body, unlike beta's JSON message.
    answer("gamma", "/subscriptions", FakeResponse::text(403, ""));
    keep("w-acme", parse(R"({"space":"acme","kind":"wait","createdAt":5})"));
    keep("w-gone", parse(R"({"space":"gone","kind":"wait","createdAt":6})"));

    const Json all = op("waits");
    // Teams come in adopt order, and the ended space isn't listed. A JSON message is passed on as
    // is; without one, the message names the status.
    EXPECT_EQ(util::dump(all["teams"]),
              R"([{"space":"personal","name":"Personal","state":"ok","message":null},)"
              R"({"space":"acme","name":"Team acme","state":"offline","message":")" + kUnreachable + R"("},)"
              R"({"space":"beta","name":"Team beta","state":"error","message":"Not yours."},)"
              R"({"space":"gamma","name":"Team gamma","state":"error","message":"The Quillmere service answered 403."}])");
    // The offline space's live wait is still shown; the ended space is not asked.
    ASSERT_EQ(ids_of(all["entries"]), std::vector<std::string>{"w-acme"});
    // The team name comes from the grant even though the service couldn't be read.
    EXPECT_EQ(all["entries"][0]["team"], "Team acme");
    // Not listed by the service, so there is no "remote" key.
    EXPECT_FALSE(all["entries"][0].contains("remote"));

    // Asking for the ended team alone reports it signed out and still shows its local wait.
    const Json gone = op("waits", Json::object({{"team", "gone"}}));
    EXPECT_EQ(util::dump(gone["teams"]), R"([{"space":"gone","name":"Team gone","state":"signed_out","message":null}])");
    EXPECT_EQ(ids_of(gone["entries"]), std::vector<std::string>{"w-gone"});

    // An unknown team gives not_signed_in, with a login command naming that team.
    EXPECT_EQ(util::dump(op("waits", Json::object({{"team", "nope"}}))),
              R"({"ok":false,"error":"not_signed_in","message":"Not signed in to Quillmere for nope on this computer. Run: quillmere login --team nope"})");
}

TEST_F(Listings, WaitsAskForMineAndSearch) {
    adopt("personal");
    fake_.clear_requests();
    // Absent, null and "no" all keep mine=1; only a JSON false drops it. ended=1 is always sent.
    for (const char* request : {R"({})", R"({"mine":null})", R"({"mine":"no"})", R"({"mine":false})"})
        op("waits", parse(request));
    EXPECT_EQ(targets(), (std::vector<std::string>{
                             "/v1/personal/subscriptions?mine=1&ended=1", "/v1/personal/subscriptions?mine=1&ended=1",
                             "/v1/personal/subscriptions?mine=1&ended=1", "/v1/personal/subscriptions?ended=1"}));
    // The reply echoes the "mine" that was used.
    EXPECT_EQ(op("waits", Json::object({{"mine", false}}))["mine"], false);

    rest_.add_subscription("personal", parse(R"({"id":"w-a","mine":true,"why":"CI on Main","createdAt":3,
        "holder":{"client":"quillmere","computer":"box"}})"));
    rest_.add_subscription("personal", parse(R"({"id":"w-b","mine":true,"why":"CI on dev","createdAt":2})"));
    rest_.add_subscription("personal", parse(R"({"id":"w-c","mine":true,"why":"deploy","createdAt":1,
        "holder":{"client":"cursor"},"filter":{"branch":"main"}})"));
    struct Case { std::string q; std::vector<std::string> ids; };
    // Every word must match somewhere in an entry, ignoring case and extra spaces; a blank query
    // keeps all entries. Entries come newest first: w-a, w-b, w-c.
    const Case cases[] = {
        {"   ", {"w-a", "w-b", "w-c"}},
        {"  ci  MAIN ", {"w-a"}},
        {"main", {"w-a", "w-c"}},       // the filter's JSON counts
        {"claude", {"w-a", "w-b"}},     // held here, or no client at all
        {"you mine box", {"w-a"}},
        {"cursor deploy", {"w-c"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ids_of(op("waits", Json::object({{"q", c.q}}))["entries"]), c.ids) << c.q;
}

TEST(ListingPieces, SearchWordsAndViews) {
    // Unicode lower-casing of the view's text.
    const Json view = parse(R"({"why":"Ünïcode CHECK","via":{"client":"other"}})");
    // The query matches text with capitals and diacritics, so lower-casing covers non-ASCII
    // letters.
    EXPECT_TRUE(resident::matches_search(view, "ünïcode check"));
    EXPECT_FALSE(resident::matches_search(view, "claude"));
    // A JSON null in the view can be matched as the word "null".
    EXPECT_TRUE(resident::matches_search(parse(R"({"sources":null})"), "null claude"));

    const Json entry = parse(R"({"title":"Build FAILED","agent":{"name":"Rex"},"outcome":"queued"})");
    // Wake entries also match on the agent's name, the outcome and the computer name given as the
    // third argument. Every word must match, and an empty query matches all.
    EXPECT_TRUE(resident::wake_matches_search(entry, "failed rex", "box"));
    EXPECT_TRUE(resident::wake_matches_search(entry, "claude box queued", "box"));
    EXPECT_FALSE(resident::wake_matches_search(entry, "failed dev", "box"));
    EXPECT_TRUE(resident::wake_matches_search(entry, "", "box"));
}

// ------------------------------------------------------------------ triggers

TEST_F(Listings, TriggersListServiceAndLocalRecords) {
    for (const char* space : {"personal", "acme", "beta", "gamma"}) adopt(space);
    // The list holds three entries and the bare number 7; the number doesn't appear in the reply.
    answer("personal", "/triggers", FakeResponse::json(200, parse(R"({"triggers":[
        {"id":"g-listed-1","name":"deploys","createdAt":50},
        {"id":"g-other-1","mine":false,"createdAt":40},
        {"id":"g-done-1","state":"ended","createdAt":30},
        7]})")));
    // acme is unreachable. beta fails with a message, and gamma fails without one.
    offline("acme", "/triggers");
    answer("beta", "/triggers", FakeResponse::json(500, Json::object({{"message", "Down."}})));
    answer("gamma", "/triggers", FakeResponse::json(500, Json::object()));
    keep("g-listed-1", parse(R"({"space":"personal","kind":"trigger","name":"deploys","createdAt":50})"));
    keep("g-local-1", parse(R"({"space":"personal","kind":"trigger","name":"mine","createdAt":60,"repeat":"once"})"));
    // Ended locally and not listed: shown with state "ended".
    keep("g-old-1", parse(R"({"space":"personal","kind":"trigger","createdAt":10,"ended":11})"));
    keep("g-acme-1", parse(R"({"space":"acme","kind":"trigger","createdAt":20})"));
    // A wait record, which the triggers listing leaves out.
    keep("w-wait", parse(R"({"space":"personal","kind":"wait","createdAt":70})"));

    const Json reply = op("triggers");
    // An unreachable space gets only a message. A failed HTTP answer also carries its status, with
    // a null message when the body has none.
    EXPECT_EQ(util::dump(reply["errors"]),
              R"([{"space":"acme","message":")" + kUnreachable + R"("},)"
              R"({"space":"beta","status":500,"message":"Down."},{"space":"gamma","status":500,"message":null}])");
    const Json& triggers = reply["triggers"];
    // Sorted by createdAt, newest first, whether listed or local. g-acme-1 still shows although
    // acme couldn't be read.
    ASSERT_EQ(ids_of(triggers), (std::vector<std::string>{"g-local-1", "g-listed-1", "g-other-1", "g-done-1",
                                                          "g-acme-1", "g-old-1"}));
    // Form 1: the service's entry with space, team and the local record.
    EXPECT_EQ(keys_of(triggers[1]), (std::vector<std::string>{"id", "name", "createdAt", "space", "team", "local"}));
    // A listed entry keeps the service's keys, with space, team and the local record added.
    EXPECT_EQ(triggers[1]["team"], "Personal");
    EXPECT_EQ(triggers[1]["local"]["here"], true);
    // g-other-1 has no local record, so "local" is null.
    EXPECT_TRUE(triggers[2]["local"].is_null());
    // Form 2: kept here, not listed by the service.
    EXPECT_EQ(keys_of(triggers[0]), (std::vector<std::string>{"id", "space", "team", "name", "repeat", "via", "state",
                                                              "expiresAt", "createdAt", "mine", "prompt", "local"}));
    // A live record the service didn't list gets state "unknown" and a null prompt.
    EXPECT_EQ(triggers[0]["state"], "unknown");
    EXPECT_EQ(triggers[0]["repeat"], "once");
    EXPECT_EQ(triggers[0]["prompt"], nullptr);
    EXPECT_EQ(triggers[5]["state"], "ended");
    EXPECT_EQ(triggers[4]["team"], "Team acme");

    // The cache keeps only the live own triggers.
    const Json cached = state_->list_cache.with([](resident::ListCache& c) { return c["personal"]; });
    EXPECT_EQ(util::dump(cached["triggers"]), R"(["g-listed-1",""])");

    fake_.clear_requests();
    op("triggers", Json::object({{"team", "personal"}, {"mine", false}}));
    op("triggers", Json::object({{"team", "personal"}}));
    // "mine": false drops mine=1 from the query, and "team" limits the request to that space.
    EXPECT_EQ(targets(), (std::vector<std::string>{"/v1/personal/triggers?ended=1", "/v1/personal/triggers?mine=1&ended=1"}));
}

// ------------------------------------------------------------------ history

Json service_wake(const std::string& id, std::int64_t at, const std::string& extra = "") {
    // `extra` goes in just before the closing brace, so it must start with a comma.
    return parse(R"({"id":")" + id + R"(","at":)" + std::to_string(at) +
                 R"(,"mine":true,"who":{"mine":true,"name":"Ann"},"state":"handed")" + extra + "}");
}

TEST_F(Listings, HistoryAsksWithItsLimitMineAndSearch) {
    adopt("personal");
    fake_.clear_requests();
    struct Case { Json request; std::string target; };
    const Case cases[] = {
        {Json::object(), "/v1/personal/wakes?limit=200&mine=1"},
        {parse(R"({"n":0})"), "/v1/personal/wakes?limit=1&mine=1"},
        {parse(R"({"n":10000})"), "/v1/personal/wakes?limit=500&mine=1"},
        {parse(R"({"n":"50"})"), "/v1/personal/wakes?limit=200&mine=1"},
        {parse(R"({"n":12.5})"), "/v1/personal/wakes?limit=200&mine=1"},
        {parse(R"({"n":-3})"), "/v1/personal/wakes?limit=200&mine=1"},
        {parse(R"({"n":7,"mine":false})"), "/v1/personal/wakes?limit=7"},
        {parse(R"({"mine":"no"})"), "/v1/personal/wakes?limit=200&mine=1"},
        {parse(R"({"q":"  CI Main  "})"), "/v1/personal/wakes?limit=200&mine=1&q=ci+main"},
    };
    for (const auto& c : cases) {
        const Json reply = op("history", c.request);
        EXPECT_EQ(targets(), std::vector<std::string>{c.target}) << c.request.dump();
        // Every reply reports keptDays 7.
        EXPECT_EQ(reply["keptDays"], 7);
    }

    rest_.add_wake("personal", service_wake("d-1", 1));
    rest_.add_wake("personal", service_wake("d-2", 2));
    // n 0 asks for limit=1, so only the newest wake, d-2, comes back.
    EXPECT_EQ(ids_of(op("history", parse(R"({"n":0})"))["entries"]), std::vector<std::string>{"d-2"});
}

TEST_F(Listings, HistoryMergesTheServiceWithTheLocalLog) {
    adopt("personal");
    // Listed by the service and logged here.
    rest_.add_wake("personal", service_wake("d-both", 300, R"(,"title":"CI failed","trigger":{"name":"t"},"sub":"g-1")"));
    rest_.add_wake("personal", parse(R"({"id":"d-remote","at":200,"mine":true,"state":"delivered"})"));
    // The service says queued while the local log says resumed.
    rest_.add_wake("personal", service_wake("d-settled", 250, R"(,"state":"queued")"));
    log_wake(parse(R"({"id":"d-both","at":299,"space":"personal","sub":"g-1","kind":"wake","summary":"local",
        "title":null,"outcome":"queued","by":null,"note":null,"updatedAt":301})"));
    log_wake(parse(R"({"id":"d-settled","at":250,"space":"personal","kind":"wake","outcome":"resumed","note":"ran"})"));
    log_wake(parse(R"({"id":"d-local","at":100,"space":"personal","kind":"wake","outcome":"resumed"})"));
    // A note with no trigger, which the merged history leaves out.
    log_wake(parse(R"({"id":"n-plain","at":400,"space":"personal","kind":"note","outcome":"queued"})"));
    log_wake(parse(R"({"id":"n-trig","at":50,"space":"personal","kind":"note","trigger":{"id":"g-1"},"outcome":"handed"})"));

    const Json reply = op("history");
    const Json& entries = reply["entries"];
    // Sorted by time, newest first: d-both at the local 299, then 250, 200, 100 and 50.
    ASSERT_EQ(ids_of(entries), (std::vector<std::string>{"d-both", "d-settled", "d-remote", "d-local", "n-trig"}));

    const Json& both = entries[0];
    EXPECT_EQ(keys_of(both), (std::vector<std::string>{
                                 "id", "at", "space", "team", "sub", "session", "folder", "agent", "why", "kind",
                                 "reason", "summary", "title", "detail", "repo", "url", "sources", "outcome", "by",
                                 "outcomeReason", "outcomeAt", "takenAt", "who", "via", "trigger", "remote", "note",
                                 "updatedAt", "local"}));
    // The local time and summary replace the service's values.
    EXPECT_EQ(both["at"], 299);
    EXPECT_EQ(both["summary"], "local");
    EXPECT_EQ(both["title"], "CI failed");   // a null local value does not replace it
    EXPECT_EQ(both["outcome"], "handed");    // the service knows more than "queued"
    // Logged here as queued, but nothing is in the queue, so the note matches the one for a
    // vanished item in the wakes listing.
    EXPECT_EQ(both["note"], "No longer queued here.");
    // The trigger keeps the service's name, with the id taken from the wake's sub g-1.
    EXPECT_EQ(util::dump(both["trigger"]), R"({"id":"g-1","name":"t"})");
    EXPECT_EQ(both["via"]["here"], true);
    EXPECT_EQ(util::dump(both["who"]), R"({"mine":true,"name":"Ann"})");

    EXPECT_EQ(entries[1]["outcome"], "resumed");   // the local outcome wins over the service's "queued"
    const Json& remote = entries[2];
    // A service-only wake without "who" gets null. Its "via" has every field null and "here"
    // false.
    EXPECT_TRUE(remote["who"].is_null());
    EXPECT_FALSE(remote.contains("local"));
    EXPECT_EQ(util::dump(remote["via"]), R"({"client":null,"computer":null,"version":null,"channel":null,"here":false})");
    const Json& local = entries[3];
    const auto local_keys = keys_of(local);
    EXPECT_EQ(std::vector<std::string>(local_keys.begin(), local_keys.begin() + 3),
              (std::vector<std::string>{"team", "who", "id"}));
    EXPECT_FALSE(local.contains("remote"));

    // A search goes to the service; local entries it did not list stay out.
    EXPECT_EQ(ids_of(op("history", Json::object({{"q", "resumed"}}))["entries"]), std::vector<std::string>{});
}

TEST_F(Listings, HistoryOfSpacesThatCannotBeRead) {
    // Each space fails its history request in a different way.
    for (const char* space : {"personal", "acme", "old"}) adopt(space);
    offline("acme", "/wakes");
    answer("old", "/wakes", FakeResponse::json(404, Json::object()));
    answer("personal", "/wakes", FakeResponse::json(500, Json::object()));
    log_wake(parse(R"({"id":"a-1","at":3,"space":"acme","kind":"wake","title":"Deploy done","outcome":"handed"})"));
    log_wake(parse(R"({"id":"a-2","at":2,"space":"acme","kind":"wake","title":"CI failed","outcome":"handed"})"));
    log_wake(parse(R"({"id":"o-1","at":1,"space":"old","kind":"wake","outcome":"handed"})"));
    log_wake(parse(R"({"id":"x-1","at":4,"space":"ended-team","kind":"wake","outcome":"handed"})"));

    const Json reply = op("history");
    // A 404 gives state "old" with its own message; a 500 gives "error".
    EXPECT_EQ(util::dump(reply["teams"]),
              R"([{"space":"personal","name":"Personal","state":"error","message":"The Quillmere service answered 500."},)"
              R"({"space":"acme","name":"Team acme","state":"offline","message":")" + kUnreachable + R"("},)"
              R"({"space":"old","name":"Team old","state":"old","message":"The Quillmere service doesn’t keep the team’s wake history yet."}])");
    // With no service answers, the local log is listed newest first. This includes x-1 from a
    // space with no grant, whose team is "".
    EXPECT_EQ(ids_of(reply["entries"]), (std::vector<std::string>{"x-1", "a-1", "a-2", "o-1"}));
    EXPECT_EQ(reply["entries"][0]["team"], "");

    // Offline with a search: the local entries are searched here.
    EXPECT_EQ(ids_of(op("history", Json::object({{"q", "ci"}}))["entries"]), std::vector<std::string>{"a-2"});
    // With the team limited to acme, both of acme's local entries match the query.
    EXPECT_EQ(ids_of(op("history", Json::object({{"team", "acme"}, {"q", "claude"}}))["entries"]),
              (std::vector<std::string>{"a-1", "a-2"}));

    // A single team that answers 500 still gives ok true.
    EXPECT_EQ(op("history", Json::object({{"team", "personal"}}))["ok"], true);
    end_grant("old");
    // Once the grant has ended, "old" is signed out and shows only its logged wake.
    const Json old = op("history", Json::object({{"team", "old"}}));
    EXPECT_EQ(util::dump(old["teams"]), R"([{"space":"old","name":"Team old","state":"signed_out","message":null}])");
    EXPECT_EQ(ids_of(old["entries"]), std::vector<std::string>{"o-1"});
}

TEST_F(Listings, HistoryWithoutAPersonalGrantIsNotSignedIn) {
    // Without a personal grant, asking for personal gives not_signed_in with the login hint.
    EXPECT_EQ(util::dump(op("history", Json::object({{"team", "personal"}}))),
              R"x({"ok":false,"error":"not_signed_in","message":"Not signed in to Quillmere for your Personal space on )x"
              R"x(this computer. Run: quillmere login (or npx -y @dovralin/quillmere login)"})x");
}

TEST_F(Listings, HistoryKeepsTheNewestServiceWakeTimes) {
    adopt("personal");
    adopt("acme");
    rest_.add_wake("personal", service_wake("p-1", 1000));
    rest_.add_wake("acme", service_wake("a-1", 2000));
    // Takes a copy of service_wake_times.
    auto times = [&] { return state_->service_wake_times.with([](resident::ServiceWakeTimes& t) { return t; }); };

    // Neither "mine": false nor a search records wake times or sends a change.
    EXPECT_EQ(changes_during([&] { op("history", Json::object({{"mine", false}})); }), 0);
    EXPECT_TRUE(times().empty());
    EXPECT_EQ(changes_during([&] { op("history", Json::object({{"q", "x"}})); }), 0);
    EXPECT_TRUE(times().empty());

    // A plain history records each space's newest service time and sends one "changed" event.
    // Repeating it without newer wakes sends none.
    EXPECT_EQ(changes_during([&] { op("history"); }), 1);
    EXPECT_EQ(times(), (resident::ServiceWakeTimes{{"acme", 2000}, {"personal", 1000}}));
    EXPECT_EQ(changes_during([&] { op("history"); }), 0);

    rest_.add_wake("acme", service_wake("a-2", 3000));
    // A newer wake in acme raises its time to 3000 and sends one more change.
    EXPECT_EQ(changes_during([&] { op("history"); }), 1);
    EXPECT_EQ(times().at("acme"), 3000);
}

// ------------------------------------------------------------------ wakes

TEST_F(Listings, WakesListTheNewestEntries) {
    // d-1 to d-10 are logged in order; odd numbers go to acme and even ones to personal.
    for (int i = 1; i <= 10; ++i)
        log_wake(Json::object({{"id", "d-" + std::to_string(i)}, {"space", i % 2 ? "acme" : "personal"},
                               {"outcome", "handed"}}));
    struct Case { Json request; std::vector<std::string> ids; };
    const std::vector<std::string> all = {"d-10", "d-9", "d-8", "d-7", "d-6", "d-5", "d-4", "d-3", "d-2", "d-1"};
    // The newest come first. n 0 gives nothing. A negative, fractional or string n lists all. An
    // empty team means every team; an unknown team gives no entries.
    const Case cases[] = {
        {parse(R"({"n":0})"), {}},
        {parse(R"({"n":3})"), {"d-10", "d-9", "d-8"}},
        {parse(R"({"n":-1})"), all},
        {parse(R"({"n":2.5})"), all},
        {parse(R"({"n":"7"})"), all},
        {parse(R"({"team":""})"), all},
        {parse(R"({"team":"acme","n":2})"), {"d-9", "d-7"}},
        {parse(R"({"team":"nope"})"), {}},
    };
    for (const auto& c : cases) {
        const Json reply = op("wakes", c.request);
        EXPECT_EQ(reply["ok"], true);
        EXPECT_EQ(ids_of(reply["entries"]), c.ids) << c.request.dump();
    }
}

TEST_F(Listings, QueuedWakesTellWhyTheyWait) {
    // This record gives w-known a session, so explain_closed has something to say about it.
    const Json record = parse(R"({"space":"personal","kind":"wait","session":"S"})");
    keep("w-known", record);
    // acme's link is paused, and w-held is being held locally.
    state_->links.with([](resident::Links& links) { links["acme"].paused = Json::object({{"reason", "admin"}}); });
    state_->wait_holds.with([](resident::LocalWaitHolds& holds) { holds["w-held"] = 1; });
    // Each case is logged with the note "stored". All but "gone" are also queued, some carrying
    // resume or courier notes.
    struct Case { std::string id, space, sub, outcome; std::optional<std::string> resume_note, courier_note; };
    const Case cases[] = {
        {"gone", "personal", "w-x", "queued", {}, {}},
        {"team-paused", "acme", "w-x", "queued", {}, {}},
        {"gathered", "personal", "w-held", "queued", {}, {}},
        {"open", "personal", "w-x", "queued", "The session is open (pid 7).", "No courier for the open session."},
        {"other-note", "personal", "w-x", "queued", "Resumes at 10:00.", "No courier for the open session."},
        {"plain", "personal", "w-x", "queued", {}, {}},
        {"explained", "personal", "w-known", "queued", {}, {}},
        {"capital", "personal", "w-x", "Queued", {}, {}},
        {"blank", "personal", "w-x", "queued ", {}, {}},
    };
    for (const auto& c : cases) {
        log_wake(Json::object({{"id", c.id}, {"space", c.space}, {"sub", c.sub}, {"outcome", c.outcome},
                               {"note", "stored"}, {"updatedAt", 1}}));
        if (c.id == "gone") continue;
        Json item = Json::object({{"id", c.id}, {"space", c.space}, {"sub", c.sub}, {"takenAt", nullptr}});
        if (c.resume_note) item["resumeNote"] = *c.resume_note;
        if (c.courier_note) item["courierNote"] = *c.courier_note;
        enqueue(item);
    }
    // The note for a queued item with nothing else to explain it.
    const std::string waiting = "Queued: no wait is running for this session; the next wait or the Stop hook takes it.";
    // What the session's record says of a resume, laid onto the default sentence.
    std::string explained = waiting;
    // Built from explain_closed on the same record, so the expectation follows whatever that
    // function reports.
    if (const Json closed = resident::explain_closed(record); !closed.is_null()) {
        explained = util::json_true(closed, "would")
                        ? "Queued: no wait is running for this session; the next wait or a hook takes it — or, if the "
                          "session is closed, Quillmere resumes it in " + util::json_str(closed, "mode") +
                              " mode in a moment."
                        : waiting + " " + util::json_str(closed, "line");
    }

    auto notes = [&] {
        std::map<std::string, std::string> out;
        const Json reply = op("wakes");
        for (const Json& entry : reply["entries"]) out[util::json_str(entry, "id")] = util::json_str(entry, "note");
        return out;
    };
    auto listed = notes();
    // Logged as queued but not in the queue.
    EXPECT_EQ(listed["gone"], "No longer queued here.");
    EXPECT_EQ(listed["team-paused"], "Wakes are paused in this team: it waits until an admin resumes them.");
    EXPECT_EQ(listed["gathered"], "Being gathered for the waiting command (a few seconds).");
    // "open" and "other-note" carry the same courier note but end with different notes, so the
    // resume note's text decides which one is shown.
    EXPECT_EQ(listed["open"], "No courier for the open session.");
    EXPECT_EQ(listed["other-note"], "Resumes at 10:00.");
    EXPECT_EQ(listed["plain"], waiting);
    EXPECT_EQ(listed["explained"], explained);
    // Only the exact outcome "queued" gets a computed note; "Queued" and "queued " keep the stored
    // one.
    EXPECT_EQ(listed["capital"], "stored");
    EXPECT_EQ(listed["blank"], "stored");
    // The note takes the stored note's place; the log itself is unchanged.
    const Json reply = op("wakes");
    for (const Json& entry : reply["entries"])
        EXPECT_EQ(keys_of(entry), (std::vector<std::string>{"id", "space", "sub", "outcome", "note", "updatedAt"}));
    state_->with_state([](resident::PersistedState& s) {
        for (const Json& entry : s.wakelog) EXPECT_EQ(entry["note"], "stored");
    });

    // Paused on this computer: that comes before the team's pause.
    state_->with_state([](resident::PersistedState& s) { s.paused = Json::object({{"at", 1}}); });
    listed = notes();
    EXPECT_EQ(listed["gone"], "No longer queued here.");
    // A pause on this computer comes before the team's pause and before the default sentence;
    // "gone" keeps its own note.
    EXPECT_EQ(listed["team-paused"], "Paused on this computer: it waits here until wakes are resumed.");
    EXPECT_EQ(listed["plain"], "Paused on this computer: it waits here until wakes are resumed.");
}

}  // namespace
