// The service-facing ops in process, against the local stand-in of the
// service, with spaces signed in through op "adopt".

#include <gtest/gtest.h>

#include <filesystem>

#include "resident/local/ops.h"
#include "resident/local/service_ops.h"
#include "resident/state/state.h"
#include "resident/tokens/token_store.h"
#include "support/computer_words.h"
#include "support/fake_auth.h"
#include "support/fake_rest.h"
#include "support/fake_service.h"
#include "support/json_text.h"
#include "support/wake_state.h"
#include "support/run_async.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "util/addresses.h"
#include "util/env.h"
#include "util/token_file.h"

using testing_support::FakeRest;
using testing_support::FakeService;
using testing_support::keys_of;
using testing_support::run_async;
using testing_support::ScopedEnv;
using testing_support::TempHome;
using util::Json;

namespace {

// The web site of the grants: a local port where nothing listens, so that
// discovery at sign-out fails at once.
const std::string kSite = "http://127.0.0.1:9";

// Fixture that points the service at a local FakeService and the grants' site at kSite, with the
// state loaded over a file store in a temporary home.
class ServiceOps : public ::testing::Test {
protected:
    // Members are set up in declaration order, so fake_ exists before service_env_ reads its URL,
    // and home_ exists before state_ uses its tokens path.
    ServiceOps()
        : service_env_("QUILLMERE_SERVICE", fake_.url()),
          site_env_("QUILLMERE_SITE", kSite),
          state_(resident::load_state(std::make_shared<resident::FileStore>(home_.file("tokens")))) {
        // The folder is created after load_state, in the same order as the resident's start.
        std::filesystem::create_directories(home_.file("tokens"));  // as the resident's start does
    }

    // Writes the op name into the request, runs handle_op to completion and keeps only its reply.
    Json op(const std::string& name, Json request = Json::object()) {
        request["op"] = name;
        return run_async(resident::handle_op(state_, name, request)).reply;
    }

    // "personal" gets an empty slug and the name "Personal"; any other space gets "<space>-slug"
    // and "Team <space>", so a test can pick acme by "acme-slug". The resource is the fake's URL,
    // so api calls reach it.
    Json grant_for(const std::string& space) {
        return Json::object({{"space", space},
                             {"slug", space == "personal" ? "" : space + "-slug"},
                             {"name", space == "personal" ? "Personal" : "Team " + space},
                             {"resource", fake_.url()},
                             {"clientId", "client-1"},
                             {"grantId", "g-" + space},
                             {"site", kSite},
                             {"install", "box-1"},
                             {"connectedAt", 1}});
    }

    // Signs the space in the way `quillmere login` hands a sign-in over.
    Json adopt(const std::string& space, Json grant = nullptr) {
        // A null grant falls back to the default grant for the space.
        if (grant.is_null()) grant = grant_for(space);
        // The access token comes from rest_, so later api calls are accepted, and it expires
        // 3,600,000 ms (one hour) from now.
        return op("adopt", Json::object({{"grant", grant},
                                         {"refreshToken", "refresh-" + space},
                                         {"accessToken", rest_.issue_token(space)},
                                         {"expiresAt", util::now_ms() + 3'600'000}}));
    }

    std::filesystem::path token_path(const std::string& site, const std::string& space) const {
        return util::token_file(home_.file("tokens"), util::service_label(site, space));
    }

    Json subs() {
        return state_->with_state([](resident::PersistedState& p) { return p.subs; });
    }

    // A subscription the service made for this computer through "subscribe".
    std::string subscribe(const std::string& team = "") {
        // An empty team picks the default space; the test fails unless the service answers 201,
        // and the id is read from body.subscription.id.
        Json reply = op("subscribe", Json::object({{"team", team}, {"body", Json::object({{"why", "ci"}})}}));
        EXPECT_EQ(reply["status"], 201) << reply.dump();
        return util::json_str(reply["body"]["subscription"], "id");
    }

    TempHome home_;
    FakeService fake_;
    FakeRest rest_{fake_};
    ScopedEnv service_env_;
    ScopedEnv site_env_;
    std::shared_ptr<resident::ResidentState> state_;
};

// ------------------------------------------------------------------ adopt

TEST_F(ServiceOps, AdoptKeepsTheGrantTokenAndLink) {
    state_->with_state([](resident::PersistedState& p) {
        // "acme" is listed twice, and adopt must drop both entries while keeping "other".
        p.signed_out = {"acme", "other", "acme"};
        // Of the three attention entries, only the "store" entry for acme should go; the keychain
        // entry and acme2's entry stay.
        p.attention.push_back(Json::object({{"what", "store"}, {"space", "acme"}}));
        p.attention.push_back(Json::object({{"what", "keychain"}, {"space", "acme"}}));
        p.attention.push_back(Json::object({{"what", "store"}, {"space", "acme2"}}));
    });
    state_->offered_spaces.with([](std::vector<Json>& o) { o.push_back(Json::object({{"id", "acme"}})); });

    Json grant = grant_for("acme");
    grant["store"] = "keychain";  // overwritten by the store that now holds the token
    EXPECT_EQ(util::dump(adopt("acme", grant)), R"({"ok":true,"space":"acme"})");

    auto kept = state_->with_state([](resident::PersistedState& p) { return p; });
    EXPECT_EQ(kept.grants["acme"]["store"], "file");
    // The store key is written last, after the grant's other keys.
    EXPECT_EQ(keys_of(kept.grants["acme"]).back(), "store");
    EXPECT_EQ(kept.signed_out, std::vector<std::string>{"other"});
    ASSERT_EQ(kept.attention.size(), 2u);
    EXPECT_EQ(kept.attention[0]["what"], "keychain");
    EXPECT_EQ(kept.attention[1]["space"], "acme2");
    EXPECT_TRUE(state_->offered_spaces.with([](std::vector<Json>& o) { return o.empty(); }));
    EXPECT_EQ(testing_support::read_file(token_path(kSite, "acme")), "refresh-acme");
    EXPECT_TRUE(state_->links.with([](resident::Links& l) { return l["acme"].token.has_value(); }));
    // The saved file has it too.
    testing_support::wait_for_writes(*state_);
    auto file = util::parse_json(testing_support::read_file(home_.file("state.json"))).value_or(nullptr);
    EXPECT_EQ(file["grants"]["acme"]["grantId"], "g-acme");
}

TEST_F(ServiceOps, AdoptRefusesWhatIsNotAGrantAndReadsExpiresAtStrictly) {
    // A bare string, an empty space and a numeric space are all refused with the same message.
    const Json not_grants[] = {Json("acme"), Json::object({{"space", ""}}), Json::object({{"space", 5}})};
    for (const Json& grant : not_grants) {
        Json reply = op("adopt", Json::object({{"grant", grant}, {"refreshToken", "r"}}));
        EXPECT_EQ(util::dump(reply), R"({"ok":false,"message":"That isn't a grant."})") << grant.dump();
    }
    Json no_refresh = op("adopt", Json::object({{"grant", grant_for("acme")}, {"refreshToken", ""}}));
    EXPECT_EQ(no_refresh["message"], "That isn't a grant.");
    // The refused adopts leave no token file and no grant behind.
    EXPECT_TRUE(std::filesystem::is_empty(home_.file("tokens")));
    EXPECT_TRUE(state_->with_state([](resident::PersistedState& p) { return p.grants.empty(); }));

    // Only a JSON integer is taken as expiresAt: 1.5, the float 2.0 and "soon" all give 0, while
    // -5 is kept as given.
    for (const Json& expires : {Json(1.5), Json(2.0), Json("soon"), Json(-5)}) {
        Json reply = op("adopt", Json::object({{"grant", grant_for("acme")},
                                               {"refreshToken", "r"},
                                               {"accessToken", ""},
                                               {"expiresAt", expires}}));
        ASSERT_TRUE(reply["ok"].get<bool>());
        auto link = state_->links.with([](resident::Links& l) { return l["acme"]; });
        EXPECT_EQ(link.valid_until, expires == Json(-5) ? -5 : 0) << expires.dump();
        EXPECT_FALSE(link.token.has_value());  // an empty access token caches none
    }
}

TEST_F(ServiceOps, AStoreThatCannotWriteRefusesTheSignInAndChangesNothing) {
    testing_support::write_file(home_.file("plain"), "a file, not a folder");
    // The state is reloaded over a store whose folder sits under a plain file, so the token write
    // fails.
    state_ = resident::load_state(std::make_shared<resident::FileStore>(home_.file("plain") / "tokens"));
    Json reply = adopt("acme");
    EXPECT_FALSE(reply["ok"].get<bool>());
    EXPECT_TRUE(util::json_str(reply, "message").starts_with("could not write the token file: ")) << reply.dump();
    // The failed write leaves no grant and no link for acme.
    EXPECT_TRUE(state_->with_state([](resident::PersistedState& p) { return p.grants.empty(); }));
    EXPECT_FALSE(state_->links.with([](resident::Links& l) { return l.contains("acme"); }));
}

TEST_F(ServiceOps, AGrantWithoutASiteKeepsItsTokenWhereSignOutLooks) {
    Json grant = grant_for("personal");
    grant.erase("site");
    ASSERT_TRUE(adopt("personal", grant)["ok"].get<bool>());
    // With no site in the grant, the token file is named for kSite, the QUILLMERE_SITE value,
    // which is also where logout looks for it.
    const auto file = token_path(kSite, "personal");
    EXPECT_EQ(testing_support::read_file(file), "refresh-personal");

    // A logout with no team signs out the only space, personal.
    EXPECT_EQ(util::dump(op("logout")), R"({"ok":true,"space":"personal"})");
    EXPECT_FALSE(std::filesystem::exists(file));
}

// -------------------------------------------------------------------- api

TEST_F(ServiceOps, ApiRelaysEveryStatusAndEndsACancelledSubscription) {
    adopt("personal");
    rest_.script("GET", "/teapot", 418, Json::object({{"short", "stout"}}));
    Json teapot = op("api", Json::object({{"method", "GET"}, {"path", "/teapot"}}));
    // A 418 still comes back with ok true; the status and body are relayed as the service gave
    // them.
    EXPECT_EQ(util::dump(teapot), R"({"ok":true,"space":"personal","status":418,"body":{"short":"stout"}})");

    const std::string sub = subscribe();
    Json missing = op("api", Json::object({{"method", "DELETE"}, {"path", "/subscriptions/nope"}}));
    EXPECT_EQ(missing["status"], 404);
    // A 404 from the service is relayed with ok true, not turned into a failure.
    EXPECT_TRUE(missing["ok"].get<bool>());

    Json deleted = op("api", Json::object({{"method", "DELETE"}, {"path", "/subscriptions/" + sub}}));
    EXPECT_EQ(deleted["status"], 200);
    // Deleting one of this computer's subscriptions through api also ends its record as cancelled.
    EXPECT_EQ(subs()[sub]["endedWhy"], "cancelled");
    EXPECT_TRUE(subs()[sub]["ended"].is_number_integer());

    // A body of null is no body at all.
    op("api", Json::object({{"method", "POST"}, {"path", "/subscriptions"}, {"body", nullptr}}));
    // A null body sends no request body at all.
    EXPECT_TRUE(fake_.requests().back().body.empty());
}

TEST_F(ServiceOps, ApiRefusesPathsAndMethodsThatLeaveTheRequestLine) {
    adopt("personal");
    const std::string path_text =
        "The API path must start with \"/\" and hold no blanks, control characters or \"#\".";
    struct Case {
        const char* method;
        std::string path;
        std::string message;
    };
    // Paths without a leading "/", empty paths, or paths holding CR LF, NUL, "#" or a tab are
    // refused, as are methods holding a blank or CR LF; the method message quotes the method
    // exactly as given.
    const Case cases[] = {
        {"GET", "subscriptions", path_text},
        {"GET", "", path_text},
        {"GET", "/subscriptions HTTP/1.1\r\nX-Evil: 1", path_text},
        {"GET", std::string("/a\0b", 4), path_text},
        {"GET", "/subscriptions#frag", path_text},
        {"GET", "/a\tb", path_text},
        {"GE T", "/subscriptions", "\"GE T\" is not an HTTP method."},
        {"GET\r\nX: 1", "/subscriptions", "\"GET\r\nX: 1\" is not an HTTP method."},
    };
    for (const auto& c : cases) {
        Json reply = op("api", Json::object({{"method", c.method}, {"path", c.path}}));
        EXPECT_EQ(reply, Json::object({{"ok", false}, {"message", c.message}})) << c.path;
    }
    // None of the refused calls reached the service.
    EXPECT_EQ(fake_.request_count(), 0u);
    // No method at all is a GET, as before.
    EXPECT_EQ(op("api", Json::object({{"path", "/subscriptions?mine=1"}}))["status"], 200);
    EXPECT_EQ(fake_.requests().back().method, "GET");
}

TEST_F(ServiceOps, NotSignedInNamesTheSpaceAsked) {
    const std::string personal =
        "Not signed in to Quillmere for your Personal space on this computer. Run: quillmere login (or npx -y "
        "@dovralin/quillmere login)";
    // With nothing signed in, the message names the Personal space and the plain login command.
    EXPECT_EQ(op("api", Json::object({{"path", "/x"}})),
              Json::object({{"ok", false}, {"error", "not_signed_in"}, {"message", personal}}));
    EXPECT_EQ(op("subscribe", Json::object({{"team", "personal"}}))["message"], personal);
    adopt("personal");
    // Once personal is signed in, asking for acme names that team and its --team login for each of
    // the four ops.
    for (const char* name : {"api", "subscribe", "hold", "logout"}) {
        EXPECT_EQ(op(name, Json::object({{"team", "acme"}, {"sub", "s1"}}))["message"],
                  "Not signed in to Quillmere for acme on this computer. Run: quillmere login --team acme")
            << name;
    }
}

// -------------------------------------------------------- subscribe, hold

TEST_F(ServiceOps, SubscribeRecordsOnlyWhatTheServiceMade) {
    adopt("personal");
    adopt("acme");
    Json body = Json::object({{"kind", "wait"},
                              {"why", "ci"},
                              {"session", Json::object({{"id", "sess-1"}, {"folder", "/w"}})},
                              {"agent", Json::object({{"kind", "claude-code"}})}});
    Json local = Json::object({{"session", "sess-1"}, {"agent", "claude-code"}, {"configDir", "/cfg"}});
    // "acme-slug" is resolved to the space acme; the local part stays on this computer.
    Json made = op("subscribe", Json::object({{"team", "acme-slug"}, {"body", body}, {"local", local}}));
    ASSERT_EQ(made["status"], 201) << made.dump();
    EXPECT_EQ(keys_of(made), (std::vector<std::string>{"ok", "space", "status", "body"}));
    EXPECT_EQ(made["space"], "acme");
    // Team spaces are reached under /v1/t/<space>, while personal is reached under /v1/personal.
    EXPECT_EQ(fake_.requests().back().target, "/v1/t/acme/subscriptions");
    // The body is sent to the service unchanged, with nothing from local added.
    EXPECT_EQ(fake_.requests().back().json(), body);

    const std::string id = util::json_str(made["body"]["subscription"], "id");
    Json record = subs()[id];
    // The record's keys come out in this fixed order, with resume taken from the local part.
    EXPECT_EQ(keys_of(record), (std::vector<std::string>{"space", "kind", "session", "folder", "agent", "why",
                                                         "delivery", "createdAt", "expiresAt", "ended", "resume"}));
    EXPECT_EQ(record["resume"]["configDir"], "/cfg");  // the caller's agent, for its own session
    EXPECT_EQ(record["space"], "acme");
    EXPECT_EQ(record["session"], "sess-1");
    EXPECT_EQ(record["folder"], "/w");
    EXPECT_TRUE(record["ended"].is_null());

    rest_.script("POST", "/subscriptions", 400, Json::object({{"message", "bad filter"}}));
    Json refused = op("subscribe", Json::object({{"body", body}}));
    // A 400 refusal is relayed with ok true and records nothing.
    EXPECT_EQ(util::dump(refused),
              R"({"ok":true,"space":"personal","status":400,"body":{"message":"bad filter"}})");
    EXPECT_EQ(subs().size(), 1u);

    // 201 without a subscription records nothing and still answers.
    rest_.script("POST", "/subscriptions", 201, Json::object());
    EXPECT_EQ(op("subscribe")["status"], 201);
    EXPECT_EQ(subs().size(), 1u);
}

TEST_F(ServiceOps, HoldTakesTheLocalShortcutOrAsksTheService) {
    adopt("personal");
    const std::string id = subscribe();
    // Marks the record as held elsewhere so the hold can be seen clearing it.
    state_->with_state([&](resident::PersistedState& p) { p.subs[id]["elsewhere"] = true; });
    fake_.clear_requests();

    Json held = op("hold", Json::object({{"sub", id}}));
    EXPECT_EQ(keys_of(held), (std::vector<std::string>{"ok", "space", "sub", "expiresAt"}));
    EXPECT_TRUE(held["expiresAt"].is_number_integer());
    EXPECT_FALSE(subs()[id].contains("elsewhere"));
    // A subscription already recorded here is held without any request to the service.
    EXPECT_EQ(fake_.request_count(), 0u);

    // "theirs" is not the person's own and "taken" is, so the two are treated differently below.
    rest_.add_subscription("personal", Json::object({{"id", "theirs"}, {"mine", false}}));
    rest_.add_subscription("personal", Json::object({{"id", "taken"}, {"mine", true}, {"kind", "subscribe"}}));
    EXPECT_EQ(op("hold", Json::object({{"sub", "theirs"}})),
              Json::object({{"ok", false},
                            {"error", "not_yours"},
                            {"message", "theirs isn't one of your waits or subscriptions in this team."}}));
    EXPECT_EQ(op("hold", Json::object({{"sub", "nothing"}})),
              Json::object({{"ok", false},
                            {"error", "not_found"},
                            {"message", "There is no wait or subscription nothing in this team."}}));
    Json taken = op("hold", Json::object({{"sub", "taken"}}));
    EXPECT_TRUE(taken["ok"].get<bool>());
    // A subscription of the person's own that was found only at the service is now recorded here
    // with its kind, and the reply has a null expiresAt.
    EXPECT_EQ(subs()["taken"]["kind"], "subscribe");
    EXPECT_TRUE(taken["expiresAt"].is_null());
}

// --------------------------------------------------------- cancel, resume

TEST_F(ServiceOps, CancelHereAndElsewhere) {
    adopt("personal");
    const std::string here = subscribe();
    Json cancelled = op("cancel", Json::object({{"sub", here}}));
    EXPECT_EQ(util::dump(cancelled), R"({"ok":true,"space":"personal","status":200})");
    EXPECT_EQ(subs()[here]["endedWhy"], "cancelled");

    // Held by another client: the service ends it, nothing is recorded here.
    rest_.add_subscription("personal", Json::object({{"id", "other"}, {"mine", true}}));
    const std::string live = subscribe();
    EXPECT_EQ(util::dump(op("cancel", Json::object({{"sub", "other"}}))),
              R"({"ok":true,"space":"personal","status":200})");
    EXPECT_FALSE(subs().contains("other"));
    // Cancelling a subscription with no record here ends with a fresh fetch of the person's own
    // list.
    EXPECT_EQ(fake_.requests().back().target, "/v1/personal/subscriptions?mine=1");
    // The fresh list of the person's own subscriptions is cached.
    Json ids = state_->list_cache.with([](resident::ListCache& c) { return c["personal"]["ids"]; });
    // After the deletion, the cached list holds only live, which the test made with subscribe, and
    // not "other".
    EXPECT_EQ(ids, Json::array({live}));

    EXPECT_EQ(op("cancel", Json::object({{"sub", "other"}})),
              Json::object({{"ok", false},
                            {"status", 404},
                            {"error", "not_found"},
                            {"message", "It isn\u2019t one of yours, or it has already ended."}}));

    rest_.script("DELETE", "/subscriptions/*", 409, Json::object({{"message", "It is busy."}}));
    const std::string busy = subscribe();
    // For a subscription recorded here, a 409 gives a fixed message quoting the status.
    EXPECT_EQ(op("cancel", Json::object({{"sub", busy}})),
              Json::object({{"ok", false}, {"status", 409}, {"message", "The service refused to cancel it (409)."}}));
    // For one with no record here, the service's own message is passed on instead.
    EXPECT_EQ(op("cancel", Json::object({{"sub", "not-here"}})),
              Json::object({{"ok", false}, {"status", 409}, {"message", "It is busy."}}));
    rest_.clear_scripts();

    // Signed out: a wait held here ends locally with status 0; one that is
    // not held here cannot be reached.
    op("logout");
    fake_.clear_requests();
    // After logout, a subscription recorded here ends locally, with status 0 and no request.
    EXPECT_EQ(util::dump(op("cancel", Json::object({{"space", "personal"}, {"sub", busy}}))),
              R"({"ok":true,"space":"personal","status":0})");
    EXPECT_EQ(subs()[busy]["endedWhy"], "cancelled");
    EXPECT_EQ(op("cancel", Json::object({{"space", "personal"}, {"sub", "other"}})),
              Json::object({{"ok", false},
                            {"error", "not_signed_in"},
                            {"message",
                             "This " + testing_support::computer + " isn\u2019t signed in to that team any more."}}));
    // No call after logout reached the service.
    EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(ServiceOps, ResumeUnpausesOrPassesTheRefusalOn) {
    adopt("personal");
    const std::string id = subscribe();
    // Marks the record as paused so the resume can be seen removing the pause.
    state_->with_state([&](resident::PersistedState& p) { p.subs[id]["paused"] = Json::object({{"by", "loop"}}); });
    EXPECT_EQ(util::dump(op("resume", Json::object({{"sub", id}}))), R"({"ok":true,"space":"personal"})");
    EXPECT_FALSE(subs()[id].contains("paused"));
    auto log = fake_.requests();
    ASSERT_GE(log.size(), 2u);
    // The PATCH is the second-to-last request, not the last, and its body asks to resume.
    EXPECT_EQ(log[log.size() - 2].method, "PATCH");
    EXPECT_EQ(log[log.size() - 2].json(), Json::object({{"resume", true}}));

    // The message for an unknown id changes once the PATCH itself is scripted to answer 404.
    EXPECT_EQ(op("resume", Json::object({{"sub", "gone"}})),
              Json::object({{"ok", false}, {"status", 404}, {"message", "There is no subscription gone."}}));
    rest_.script("PATCH", "/subscriptions/*", 404, Json::object());
    EXPECT_EQ(op("resume", Json::object({{"sub", "gone"}})),
              Json::object({{"ok", false}, {"status", 404}, {"message", "The service refused it (404)."}}));
}

TEST_F(ServiceOps, SubscriptionIdsStayInTheirPathSegment) {
    adopt("personal");
    const std::string injected[] = {"x\r\nX-Evil: 1", "../triggers?mine=1", "...x"};
    // CR, LF, ":", space, "/", "?" and "=" are percent-encoded so the id stays in one path
    // segment; "...x" needs no encoding.
    const std::string encoded[] = {"x%0D%0AX-Evil%3A%201", "..%2Ftriggers%3Fmine%3D1", "...x"};
    for (std::size_t i = 0; i < std::size(injected); ++i) {
        fake_.clear_requests();
        op("cancel", Json::object({{"sub", injected[i]}}));
        op("hold", Json::object({{"sub", injected[i]}}));
        op("resume", Json::object({{"sub", injected[i]}}));
        auto log = fake_.requests();
        // Each of cancel, hold and resume sends exactly one request, to the encoded path.
        ASSERT_EQ(log.size(), 3u) << injected[i];
        for (const auto& request : log) {
            EXPECT_EQ(request.path, "/v1/personal/subscriptions/" + encoded[i]);
            EXPECT_EQ(request.header("X-Evil"), nullptr);
        }
    }
    // An id that names the collection itself, or its parent, goes nowhere.
    fake_.clear_requests();
    // Ids made only of dots, or empty, are refused before any request is sent, while "...x" above
    // is allowed.
    for (const std::string id : {"", ".", "..", "..."}) {
        for (const std::string name : {"cancel", "hold", "resume"}) {
            EXPECT_EQ(op(name, Json::object({{"sub", id}})),
                      Json::object({{"ok", false}, {"message", "No wait or subscription id was given."}}))
                << name << " " << id;
        }
    }
    EXPECT_TRUE(fake_.requests().empty());
}

// ----------------------------------------------------------------- logout

TEST_F(ServiceOps, LogoutSignsOutOnceAndRespectsAnotherStore) {
    adopt("personal");
    adopt("acme");
    const auto file = token_path(kSite, "acme");
    ASSERT_TRUE(std::filesystem::exists(file));
    // A grant made by a program that keeps its tokens in the keychain, with
    // nothing in this program's store.
    state_->with_state([](resident::PersistedState& p) { p.grants["acme"]["store"] = "keychain"; });
    // The grant now claims the keychain and no token file remains here, so logout refuses with
    // other_store and the space stays signed in.
    std::filesystem::remove(file);
    EXPECT_EQ(op("logout", Json::object({{"team", "acme"}})),
              Json::object({{"ok", false},
                            {"error", "other_store"},
                            {"message", "signed in with the keychain; this program uses the file store — sign out "
                                        "with the Quillmere that signed in (" +
                                            testing_support::desktop_app + ")."}}));
    EXPECT_TRUE(resident::signed_in(*state_, "acme"));

    // With the token here after all, it signs out.
    adopt("acme");
    state_->with_state([](resident::PersistedState& p) { p.grants["acme"]["store"] = "keychain"; });
    // With the token present, logout succeeds even under a keychain grant, and the team can be
    // named by its slug.
    EXPECT_EQ(util::dump(op("logout", Json::object({{"team", "acme-slug"}}))), R"({"ok":true,"space":"acme"})");
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(state_->links.with([](resident::Links& l) { return l["acme"].token.has_value(); }));
    Json again = op("logout", Json::object({{"team", "acme"}}));
    EXPECT_EQ(again["error"], "not_signed_in");
    auto signed_out = state_->with_state([](resident::PersistedState& p) { return p.signed_out; });
    // The repeated logout failed, so acme is listed as signed out only once.
    EXPECT_EQ(signed_out, std::vector<std::string>{"acme"});
    EXPECT_TRUE(resident::signed_in(*state_, "personal"));
}

TEST_F(ServiceOps, LogoutGivesTheRefreshTokenBackToItsSite) {
    FakeService site;
    testing_support::FakeAuthServer auth(site);
    Json grant = grant_for("personal");
    // The grant's site becomes the auth server, so logout sends the refresh token back there.
    grant["site"] = auth.issuer();
    adopt("personal", grant);
    EXPECT_TRUE(op("logout")["ok"].get<bool>());
    EXPECT_EQ(auth.revoked(), std::vector<std::string>{"refresh-personal"});
    auto log = site.requests();
    ASSERT_FALSE(log.empty());
    // The revoke request names the grant's client id.
    EXPECT_EQ(util::query_pairs(log.back().body)["client_id"], "client-1");
    EXPECT_FALSE(std::filesystem::exists(token_path(auth.issuer(), "personal")));
}

TEST_F(ServiceOps, CheckSpacesRefreshesTheOfferedSpacesFirst) {
    // With no space signed in, the refresh withdraws what was offered.
    state_->offered_spaces.with([](std::vector<Json>& o) { o.push_back(Json::object({{"id", "t9"}, {"name", "Nine"}})); });
    EXPECT_EQ(util::dump(op("check_spaces")), R"({"ok":true,"newSpaces":[]})");
}

}  // namespace
