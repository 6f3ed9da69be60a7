// The trigger ops in process, against the local stand-in of the service,
// with a space signed in through op "adopt". The person's requests name
// process 1 as their caller (init: no Claude Code above it); an agent's name
// none, which counts as a Claude Code process.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "resident/local/ops.h"
#include "resident/local/trigger_view.h"
#include "resident/state/state.h"
#include "resident/tokens/token_store.h"
#include "support/fake_rest.h"
#include "support/fake_service.h"
#include "support/json_text.h"
#include "support/resident_process.h"
#include "support/run_async.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "support/wake_state.h"
#include "trigger/ancestor.h"
#include "util/addresses.h"
#include "util/env.h"

namespace fs = std::filesystem;
using namespace testing_support;
using util::Json;

namespace {

const std::string kSite = "http://127.0.0.1:9";

class TriggerOps : public ::testing::Test {
protected:
    TriggerOps()
        : service_env_("QUILLMERE_SERVICE", fake_.url()),
          site_env_("QUILLMERE_SITE", kSite),
          claude_env_("QUILLMERE_CLAUDE", "/nowhere/claude"),
          config_env_("CLAUDE_CONFIG_DIR", std::nullopt),
          state_(resident::load_state(std::make_shared<resident::FileStore>(home_.file("tokens")))) {
        fs::create_directories(home_.file("tokens"));
        fs::create_directories(work());
        // A Claude Code session S whose transcript says plan.
        write_file(config() / "projects" / "-w" / "S.jsonl",
                   R"({"type":"user","isSidechain":false,"permissionMode":"plan"})" "\n");
    }

    void SetUp() override {
        const Json adopted = op("adopt", {{"grant",
                                           {{"space", "personal"},
                                            {"slug", ""},
                                            {"name", "Ada"},
                                            {"resource", fake_.url()},
                                            {"clientId", "c1"},
                                            {"grantId", "g1"},
                                            {"site", kSite},
                                            {"install", "i1"},
                                            {"connectedAt", 1}}},
                                          {"refreshToken", "r1"},
                                          {"accessToken", rest_.issue_token("personal")},
                                          {"expiresAt", util::now_ms() + 3'600'000}});
        ASSERT_EQ(adopted["ok"], true) << adopted.dump();
    }

    // The person's requests name init as their caller; skipped where even
    // init descends from Claude Code.
    static void need_person() {
        if (auto found = trigger::claude_ancestor(1)) GTEST_SKIP() << "process 1 counts as Claude Code: " << *found;
    }

    fs::path work() const { return fs::canonical(home_.path()) / "work"; }
    fs::path config() const { return home_.file("claude"); }

    Json op(const std::string& name, Json request = Json::object()) {
        request["op"] = name;
        return run_async(resident::handle_op(state_, name, request)).reply;
    }

    // An agent's request (no caller named) for a trigger in the work folder.
    Json agent_create(Json run = Json::object(), Json extra = Json::object()) {
        if (!run.contains("folder")) run["folder"] = work().string();
        Json request = {{"team", ""}, {"run", run}, {"body", {{"name", "Fix CI"}, {"prompt", "do it"}}}};
        request.update(extra);
        return op("trigger_create", request);
    }

    Json person_create(Json run = Json::object(), Json extra = Json::object()) {
        extra["_peer"] = 1;
        extra["by"] = "person";
        if (!extra.contains("from")) extra["from"] = "a terminal";
        return agent_create(std::move(run), std::move(extra));
    }

    Json session_s() const {
        return {{"agent", "claude-code"}, {"configDir", config().string()}, {"claim", nullptr}, {"session", "S"}};
    }

    std::vector<FakeRequest> posts() const {
        std::vector<FakeRequest> found;
        for (auto& request : fake_.requests()) {
            if (request.path.find("/triggers") != std::string::npos) found.push_back(request);
        }
        return found;
    }

    Json triggers_kept() {
        return state_->with_state([](resident::PersistedState& p) {
            Json kept = Json::object();
            for (const auto& [id, record] : p.subs.items()) {
                if (util::json_str(record, "kind") == "trigger") kept[id] = record;
            }
            return kept;
        });
    }

    // A record as trigger_create leaves it, put in place directly.
    void keep_trigger(const std::string& id, Json by_session) {
        Json record = {{"space", "personal"},      {"kind", "trigger"}, {"name", "T"},
                       {"run", {{"folder", "/w"}, {"path", "/bin"}}},  {"ended", nullptr},
                       {"bySession", by_session}, {"paused", true}};
        state_->with_state([&](resident::PersistedState& p) { p.subs[id] = record; });
        rest_.add_trigger("personal", {{"id", id}, {"mine", true}, {"state", "active"}});
    }

    std::string log() const { return read_file(home_.file("quillmere.log")); }

    TempHome home_;
    FakeService fake_;
    FakeRest rest_{fake_};
    ScopedEnv service_env_;
    ScopedEnv site_env_;
    ScopedEnv claude_env_;
    ScopedEnv config_env_;
    std::shared_ptr<resident::ResidentState> state_;
};

const std::string kCapPrefix = "A trigger made by an agent runs at most in the mode of the session that made it ";

TEST_F(TriggerOps, RefusalsComeBeforeAnythingIsSentAndKeepNothing) {
    need_person();
    const std::string folder = work().string();
    struct Case {
        const char* what;
        Json reply;
        std::string expected;
    };
    const Case cases[] = {
        {"an unknown team", agent_create({}, {{"team", "nope"}}),
         R"({"ok":false,"error":"not_signed_in","message":"Not signed in to Quillmere for nope on this computer. Run: quillmere login --team nope"})"},
        {"bypassPermissions said to be the person's without a caller",
         agent_create({{"mode", " bypassPermissions"}}, {{"by", "person"}, {"confirmed", true}}),
         R"({"ok":false,"error":"not_the_person","message":"This request comes from a process Claude Code started, so it is an agent's: only the person chooses bypassPermissions — in the Quillmere app, or with `quillmere trigger create … --mode bypassPermissions` typed on a terminal."})"},
        {"the person's wrong case", person_create({{"mode", "Plan"}}),
         R"({"ok":false,"error":"bad_mode","message":"`Plan` isn't a permission mode (plan, default, dontAsk, acceptEdits, auto, bypassPermissions)."})"},
        {"bypassPermissions confirmed by a text", person_create({{"mode", "bypassPermissions"}}, {{"confirmed", "true"}}),
         R"({"ok":false,"error":"confirm","message":"A trigger in bypassPermissions mode runs every tool without asking, with nobody watching: confirm it first."})"},
        {"bypassPermissions confirmed by 1", person_create({{"mode", "bypassPermissions"}}, {{"confirmed", 1}}),
         R"({"ok":false,"error":"confirm","message":"A trigger in bypassPermissions mode runs every tool without asking, with nobody watching: confirm it first."})"},
        {"an agent without a session asking for acceptEdits", agent_create({{"mode", "acceptEdits"}}),
         R"({"ok":false,"error":"bad_mode","message":")" + kCapPrefix +
             R"((default); acceptEdits is more than that. Ask for default or less, or ask the person to make it in the Quillmere app.","sessionMode":"default","sessionModeSource":"unknown"})"},
        {"an agent in plan giving no mode", agent_create({}, {{"session", session_s()}}),
         R"({"ok":false,"error":"bad_mode","message":")" + kCapPrefix +
             R"((plan); default is more than that. Ask for plan or less, or ask the person to make it in the Quillmere app.","sessionMode":"plan","sessionModeSource":"transcript"})"},
        {"the person's word from an agent's process",
         agent_create({{"mode", "acceptEdits"}}, {{"by", "person"}, {"session", session_s()}}),
         R"({"ok":false,"error":"bad_mode","message":")" + kCapPrefix +
             R"((plan); acceptEdits is more than that. Ask for plan or less, or ask the person to make it in the Quillmere app.","sessionMode":"plan","sessionModeSource":"transcript"})"},
        {"a folder with a tilde", person_create({{"folder", "~/x"}}),
         R"({"ok":false,"error":"bad_folder","message":"The folder ~/x isn't on this computer."})"},
        {"a relative folder", person_create({{"folder", "work"}}),
         R"({"ok":false,"error":"bad_folder","message":"The folder work isn't on this computer."})"},
        {"no folder", person_create({{"folder", ""}}),
         R"({"ok":false,"error":"bad_folder","message":"The folder (none given) isn't on this computer."})"},
        {"a folder that is a file", person_create({{"folder", folder + "/../tokens/../state.json"}}),
         R"({"ok":false,"error":"bad_folder","message":"The folder )" + folder +
             R"(/../tokens/../state.json isn't on this computer."})"},
        {"a model of 81 letters", person_create({{"model", std::string(81, 'a')}}),
         R"({"ok":false,"error":"bad_model","message":"A model is its alias or id (haiku, sonnet, opus, claude-…)."})"},
        {"a model with a blank", person_create({{"model", "a b"}}),
         R"({"ok":false,"error":"bad_model","message":"A model is its alias or id (haiku, sonnet, opus, claude-…)."})"},
        {"a model `claude` would take for an option", person_create({{"model", " -x"}}),
         R"({"ok":false,"error":"bad_model","message":"A model is its alias or id (haiku, sonnet, opus, claude-…)."})"},
        {"a body that is no object", person_create({}, {{"body", "Fix CI"}}),
         R"({"ok":false,"message":"The trigger's description must be a JSON object."})"},
    };
    for (const auto& c : cases) EXPECT_EQ(util::dump(c.reply), c.expected) << c.what;
    EXPECT_TRUE(posts().empty());
    EXPECT_TRUE(triggers_kept().empty());
}

TEST_F(TriggerOps, TheServicesRefusalsAndAnAnswerWithoutAnId) {
    struct Case {
        const char* what;
        std::function<void()> script;
        std::string expected;
    };
    const Case cases[] = {
        {"409 with its own error and message",
         [&] { rest_.script("POST", "/triggers", 409, {{"error", "taken"}, {"message", "A trigger has that name."}}); },
         R"({"ok":false,"status":409,"error":"taken","message":"A trigger has that name."})"},
        {"500 with a body that is not JSON", [&] { rest_.script_text("POST", "/triggers", 500, "<html>oops"); },
         R"({"ok":false,"status":500,"error":null,"message":"The service refused it (500)."})"},
        {"201 without a trigger", [&] { rest_.script("POST", "/triggers", 201, Json::object()); },
         R"({"ok":false,"message":"The service answered without an id for the trigger."})"},
        {"201 whose trigger has an empty id",
         [&] { rest_.script("POST", "/triggers", 201, {{"trigger", {{"id", ""}, {"name", "x"}}}}); },
         R"({"ok":false,"message":"The service answered without an id for the trigger."})"},
        {"201 whose trigger is a text", [&] { rest_.script("POST", "/triggers", 201, {{"trigger", "gabcdefg"}}); },
         R"({"ok":false,"message":"The service answered without an id for the trigger."})"},
    };
    for (const auto& c : cases) {
        c.script();
        EXPECT_EQ(util::dump(agent_create({{"mode", "plan"}})), c.expected) << c.what;
    }
    EXPECT_EQ(posts().size(), std::size(cases));
    EXPECT_TRUE(triggers_kept().empty());
}

TEST_F(TriggerOps, ThePersonsTriggerAndItsRecord) {
    need_person();
    const std::string folder = work().string();
    const std::string model = "claude-opus-4.5_[1m]" + std::string(60, 'x');  // 80 allowed bytes
    const Json reply = person_create({{"mode", " manual "}, {"model", model}, {"path", "/opt/bin"}},
                                     {{"body", {{"name", "Fix CI"}, {"via", "sneaky"}, {"repeat", "each"}}}});
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"ok", "space", "status", "trigger", "mode", "allowed",
                                                         "claudeFound", "via"}));
    EXPECT_EQ(reply["mode"], "default");
    EXPECT_EQ(reply["via"], "person");
    EXPECT_EQ(reply["claudeFound"], false);
    EXPECT_EQ(reply["allowed"], "default mode: it reads; anything that would ask for approval (edits, most "
                                "commands) is denied, since nobody is there to approve it");
    const std::string id = util::json_str(reply["trigger"], "id");
    EXPECT_EQ(keys_of(reply["trigger"]).back(), "local");
    EXPECT_EQ(util::dump(reply["trigger"]["local"]),
              R"({"here":true,"run":{"agent":"claude-code","folder":")" + folder +
                  R"(","configDir":null,"claude":null,"model":")" + model +
                  R"(","mode":"default"},"allowed":")" + reply["allowed"].get<std::string>() +
                  R"(","via":"person","madeBy":"a terminal","bySession":null,"lastFire":null,"ended":null,"firing":false,"folderMissing":false})");

    const std::vector<FakeRequest> sent = posts();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].path, "/v1/personal/triggers");
    EXPECT_EQ(sent[0].body, R"({"name":"Fix CI","via":"person","repeat":"each","agent":{"kind":"claude-code"}})");

    const Json record = triggers_kept()[id];
    EXPECT_EQ(keys_of(record),
              (std::vector<std::string>{"space", "kind", "name", "why", "repeat", "via", "agent", "folder", "delivery",
                                        "createdAt", "expiresAt", "ended", "session", "run", "bySession", "madeBy",
                                        "sessionMode"}));
    EXPECT_EQ(util::dump(record["run"]), R"({"agent":"claude-code","folder":")" + folder +
                                             R"(","configDir":null,"claude":null,"path":"/opt/bin","model":")" +
                                             model + R"(","mode":"default"})");
    EXPECT_EQ(record["why"], "Fix CI");
    EXPECT_EQ(record["repeat"], "each");
    EXPECT_EQ(record["sessionMode"], nullptr);
    EXPECT_NE(log().find("trigger " + id + " (“Fix CI”) made by a terminal: fires run in " + folder +
                         " in default mode, model " + model + "\n"),
              std::string::npos)
        << log();
    EXPECT_EQ(log().find("bypassPermissions"), std::string::npos);
    // Saved at once.
    testing_support::wait_for_writes(*state_);
    const Json saved = parse(read_file(home_.file("state.json")));
    EXPECT_EQ(saved["subs"][id]["madeBy"], "a terminal");
}

TEST_F(TriggerOps, BypassConfirmedByThePersonIsLoggedTwice) {
    need_person();
    const Json reply = person_create({{"mode", "bypassPermissions"}, {"model", "  "}, {"claude", "/x/claude"}},
                                     {{"confirmed", true}, {"from", "the app"}});
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["claudeFound"], true);
    const std::string id = util::json_str(reply["trigger"], "id");
    EXPECT_EQ(triggers_kept()[id]["run"]["model"], nullptr);  // a blank model is none
    EXPECT_NE(log().find("made by the app: fires run in " + work().string() + " in bypassPermissions mode\n"),
              std::string::npos)
        << log();
    EXPECT_NE(log().find("trigger " + id +
                         " runs in bypassPermissions: chosen and confirmed by the person (the app)\n"),
              std::string::npos);
}

TEST_F(TriggerOps, AnAgentsTriggerIsCappedAndNamesItsSession) {
    const Json plan = agent_create({{"mode", "plan"}, {"configDir", "/cfg"}}, {{"session", session_s()}});
    ASSERT_EQ(plan["ok"], true) << plan.dump();
    EXPECT_EQ(plan["via"], "agent");
    const Json record = triggers_kept()[util::json_str(plan["trigger"], "id")];
    EXPECT_EQ(record["bySession"], "S");
    EXPECT_EQ(record["madeBy"], "an agent (session S)");
    EXPECT_EQ(util::dump(record["sessionMode"]), R"({"mode":"plan","source":"transcript"})");
    EXPECT_EQ(record["run"]["configDir"], "/cfg");
    EXPECT_EQ(posts().back().json()["via"], "agent");

    // Equal ranks pass; no session is the default mode, from nowhere.
    const Json dont_ask = agent_create({{"mode", "dontAsk"}});
    ASSERT_EQ(dont_ask["ok"], true) << dont_ask.dump();
    const Json other = triggers_kept()[util::json_str(dont_ask["trigger"], "id")];
    EXPECT_EQ(other["madeBy"], "an agent");
    EXPECT_EQ(util::dump(other["sessionMode"]), R"({"mode":"default","source":"unknown"})");
}

// ------------------------------------------------------------ cancel, pause

TEST_F(TriggerOps, MalformedIdsAreRefusedBeforeAnythingIsAsked) {
    need_person();
    for (const std::string& id : std::vector<std::string>{"gabc12", "tabcdefg", "gabc.def", "", "g" + std::string(41, 'a')}) {
        for (const char* name : {"trigger_cancel", "trigger_pause"}) {
            EXPECT_EQ(util::dump(op(name, {{"trigger", id}})),
                      R"({"ok":false,"error":"not_found","message":")" + id + R"( isn't a trigger's id (g…)."})");
        }
    }
    EXPECT_EQ(op("trigger_cancel", {{"trigger", "g" + std::string(40, 'a')}, {"_peer", 1}})["status"], 404);
    EXPECT_EQ(posts().size(), 1u);  // only the 41-byte id was asked about
}

TEST_F(TriggerOps, AnAgentChangesOnlyItsOwnSessionsTriggers) {
    keep_trigger("gpersons1", nullptr);
    keep_trigger("gagents01", "S");
    const std::string refused =
        R"({"ok":false,"error":"not_this_session","message":"An agent changes only the triggers its own session made; gpersons1 wasn't made by this session. The person can, in the Quillmere app or on )" +
        util::site_host() + R"(."})";
    EXPECT_EQ(util::dump(op("trigger_cancel", {{"trigger", "gpersons1"}, {"session", "S"}})), refused);
    EXPECT_EQ(util::dump(op("trigger_pause", {{"trigger", "gpersons1"}})), refused);
    EXPECT_EQ(op("trigger_cancel", {{"trigger", "gagents01"}, {"session", "T"}})["error"], "not_this_session");
    EXPECT_TRUE(posts().empty());

    EXPECT_EQ(util::dump(op("trigger_cancel", {{"trigger", "gagents01"}, {"session", "S"}})),
              R"({"ok":true,"space":"personal","status":200})");
    EXPECT_EQ(triggers_kept()["gagents01"]["endedWhy"], "cancelled");
}

TEST_F(TriggerOps, ThePersonPausesResumesAndCancels) {
    need_person();
    keep_trigger("gpersons1", nullptr);
    EXPECT_EQ(util::dump(op("trigger_pause", {{"trigger", "gpersons1"}, {"paused", true}, {"_peer", 1}})),
              R"({"ok":true,"space":"personal","status":200})");
    EXPECT_TRUE(triggers_kept()["gpersons1"]["pausedByOwner"].is_number_integer());
    // Only the JSON value true pauses.
    EXPECT_EQ(op("trigger_pause", {{"trigger", "gpersons1"}, {"paused", "true"}, {"_peer", 1}})["ok"], true);
    const Json resumed = triggers_kept()["gpersons1"];
    EXPECT_EQ(resumed["pausedByOwner"], nullptr);
    EXPECT_FALSE(resumed.contains("paused"));
    EXPECT_EQ(op("trigger_cancel", {{"trigger", "gpersons1"}, {"_peer", 1}})["status"], 200);
    const Json ended = triggers_kept()["gpersons1"];
    EXPECT_TRUE(ended["ended"].is_number_integer());
    EXPECT_EQ(ended["endedWhy"], "cancelled");

    const std::vector<FakeRequest> sent = posts();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].method + " " + sent[0].path + " " + sent[0].body,
              R"(PATCH /v1/personal/triggers/gpersons1 {"paused":true})");
    EXPECT_EQ(sent[1].body, R"({"paused":false})");
    EXPECT_EQ(sent[2].method + " " + sent[2].path + " " + sent[2].body, "DELETE /v1/personal/triggers/gpersons1 ");
    EXPECT_NE(log().find("paused trigger gpersons1\n"), std::string::npos);
    EXPECT_NE(log().find("resumed trigger gpersons1\n"), std::string::npos);
    EXPECT_NE(log().find("cancelled trigger gpersons1 from this computer\n"), std::string::npos);

    // The view leaves the run's search path out; the record keeps it.
    const Json view = resident::trigger_record(*state_, "gpersons1");
    EXPECT_FALSE(view["run"].contains("path"));
    EXPECT_EQ(triggers_kept()["gpersons1"]["run"]["path"], "/bin");
}

TEST_F(TriggerOps, TheServicesAnswersToACancelOrPause) {
    need_person();
    keep_trigger("gknown01", nullptr);
    const Json person = {{"_peer", 1}};
    auto ask = [&](const char* name, std::string id, Json extra = Json::object()) {
        Json request = person;
        request["trigger"] = id;
        request.update(extra);
        return util::dump(op(name, request));
    };
    rest_.script("DELETE", "/triggers/*", 404, {{"message", "gone"}});
    EXPECT_EQ(ask("trigger_cancel", "gknown01"), R"({"ok":true,"space":"personal","status":404})");
    EXPECT_EQ(triggers_kept()["gknown01"]["endedWhy"], "cancelled");
    EXPECT_EQ(ask("trigger_cancel", "gunknown"),
              R"({"ok":false,"status":404,"message":"No trigger gunknown of yours in this team."})");

    rest_.script("DELETE", "/triggers/*", 500, {{"message", "not used"}});
    EXPECT_EQ(ask("trigger_cancel", "gknown01"),
              R"({"ok":false,"status":500,"message":"The service refused to cancel it (500)."})");
    rest_.script("PATCH", "/triggers/*", 404);
    EXPECT_EQ(ask("trigger_pause", "gknown01"),
              R"({"ok":false,"status":404,"message":"No trigger gknown01 of yours here (404)."})");
    rest_.script("PATCH", "/triggers/*", 409, {{"message", "It is ended."}});
    EXPECT_EQ(ask("trigger_pause", "gknown01"), R"({"ok":false,"status":409,"message":"It is ended."})");
}

TEST_F(TriggerOps, SignedOutACancelEndsItHereAndAPauseIsRefused) {
    need_person();
    keep_trigger("gelsewh1", nullptr);
    state_->with_state([](resident::PersistedState& p) { p.subs["gelsewh1"]["space"] = "acme"; });
    EXPECT_EQ(util::dump(op("trigger_pause", {{"space", "acme"}, {"trigger", "gelsewh1"}, {"_peer", 1}})),
              R"({"ok":false,"message":"This team's connection has ended on this computer."})");
    EXPECT_EQ(util::dump(op("trigger_cancel", {{"space", "acme"}, {"trigger", "gelsewh1"}, {"_peer", 1}})),
              R"({"ok":true,"space":"acme","status":0})");
    EXPECT_EQ(triggers_kept()["gelsewh1"]["endedWhy"], "cancelled");
    EXPECT_TRUE(posts().empty());
    EXPECT_EQ(op("trigger_cancel", {{"team", "acme"}, {"trigger", "gelsewh1"}})["error"], "not_signed_in");
}

}  // namespace
