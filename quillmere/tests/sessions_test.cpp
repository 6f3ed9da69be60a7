/*
 * Checks how the resident records the agent session behind a subscription, picks that session's
 * permission mode, hands it queued items and explains what a wake would do. one_wait seeds a
 * single wait "s1" for session "S" in folder "/w". local_block builds what an agent reports about
 * its session, and write_transcript puts a one-turn transcript where the resident looks for it.
 * session_agent stores a resume record on the subscription, and resolve_mode ranks transcript,
 * hook report and claim. take_items gives a session's hooks their untaken items and records the
 * hook's mode. explain_open and explain_closed turn a record into the lines a user reads.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "resident/local/take_op.h"
#include "resident/wakes/handover.h"
#include "resident/wakes/intake.h"
#include "resident/wakes/sessions.h"
#include "support/json_text.h"
#include "support/run_async.h"
#include "support/scoped_env.h"
#include "support/wake_state.h"
#include "wake/handover.h"

using testing_support::queued_item;
using testing_support::read_file;
using testing_support::run_async;
using testing_support::WakeState;
using testing_support::write_file;
using testing_support::parse;
using util::Json;

namespace {

// Writes the session's transcript with one user turn in the mode.
void write_transcript(const std::filesystem::path& config, const std::string& session, const std::string& mode) {
    // Writes one JSON line of type "user" whose permissionMode is the mode; the doubled braces are
    // fmt escapes. This path is the one the resident reports as the transcript of session S in
    // folder /w.
    write_file(config / "projects" / "-w" / (session + ".jsonl"),
               fmt::format(R"({{"type":"user","permissionMode":"{}","message":"hi"}})", mode) + "\n");
}

// Seeds one wait in space personal for the given session, in folder /w, with no resume record yet.
resident::PersistedState one_wait(const std::string& session = "S") {
    resident::PersistedState seed;
    seed.subs["s1"] = parse(fmt::format(R"({{"space":"personal","kind":"wait","session":"{}","folder":"/w"}})", session));
    return seed;
}

// claim is the mode the agent says it runs in. The session defaults to "S" so the block matches
// one_wait's record.
Json local_block(const std::filesystem::path& config, const char* claim, const char* session = "S") {
    Json local = Json::object();
    local["session"] = session;
    local["agent"] = "claude-code";
    local["configDir"] = config.string();
    local["claude"] = "/bin/claude";
    local["claim"] = claim;
    return local;
}

Json resume_of(WakeState& ws, const char* sub = "s1") { return ws.core().subs[sub]["resume"]; }

}  // namespace

// The order is transcript, then hook report, then the agent's claim. An unrecognised value is
// skipped and "manual" counts as "default". In the fifth case a bypassPermissions claim does not
// count, so the result falls to default with source unknown.
TEST(SessionModes, FirstSourceThatNamesAModeWins) {
    using M = std::optional<std::string>;
    struct Case {
        M transcript, hook, claim;
        resident::SessionMode want;
    };
    const Case cases[] = {
        {"plan", "acceptEdits", "auto", {"plan", "transcript"}},
        {std::nullopt, "acceptEdits", "plan", {"acceptEdits", "hook"}},
        {"nonsense", "manual", "plan", {"default", "hook"}},
        {std::nullopt, std::nullopt, "plan", {"plan", "agent"}},
        {std::nullopt, "bad", "bypassPermissions", {"default", "unknown"}},
        {"bypassPermissions", std::nullopt, std::nullopt, {"bypassPermissions", "transcript"}},
        {std::nullopt, std::nullopt, std::nullopt, {"default", "unknown"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resident::resolve_mode(c.transcript, c.hook, c.claim), c.want);
    }
    EXPECT_EQ(resident::mode_source_text("hook"), "the mode its hooks reported");
    EXPECT_EQ(resident::mode_source_text("whatever"), "not known, so the default");
}

// A block for another session, or one that is not an object, is ignored and nothing is saved. The
// own session's block is stored with exactly these keys in this order, with path null and the mode
// taken from the claim, since neither a transcript nor a hook named one.
TEST(SessionRecords, AgentBlockIsStoredForTheOwnSessionOnly) {
    WakeState ws(one_wait());
    const auto config = ws.home.path() / "claude";
    // Another session's block changes nothing and saves nothing.
    resident::session_agent(*ws, "s1", local_block(config, "plan", "other"));
    resident::session_agent(*ws, "s1", Json("not an object"));
    EXPECT_FALSE(util::field(ws.core().subs["s1"], "resume"));
    EXPECT_FALSE(std::filesystem::exists(ws.home.file("state.json")));

    resident::session_agent(*ws, "s1", local_block(config, "plan"));
    Json resume = resume_of(ws);
    std::vector<std::string> keys;
    for (const auto& [key, value] : resume.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"agent", "configDir", "claude", "path", "claim", "at", "mode",
                                              "modeSource"}));
    EXPECT_TRUE(resume["path"].is_null());
    EXPECT_EQ(resume["mode"], "plan");
    EXPECT_EQ(resume["modeSource"], "agent");
    // The state file is written after session_agent returns, so the test waits for pending writes
    // before looking for it.
    testing_support::wait_for_writes(*ws);
    EXPECT_TRUE(std::filesystem::exists(ws.home.file("state.json")));

    // A later block keeps what was learnt and drops unknown keys.
    ws->with_state([](resident::PersistedState& p) {
        p.subs["s1"]["resume"]["hookMode"] = "acceptEdits";
        p.subs["s1"]["resume"]["bypassSaid"] = 5;
        p.subs["s1"]["resume"]["stray"] = true;
    });
    Json local = local_block(config, "plan");
    local.erase("agent");
    resident::session_agent(*ws, "s1", local);
    resume = resume_of(ws);
    EXPECT_EQ(resume["agent"], "");
    EXPECT_EQ(resume["hookMode"], "acceptEdits");
    EXPECT_EQ(resume["bypassSaid"], 5);
    EXPECT_FALSE(util::field(resume, "stray"));
    EXPECT_EQ(resume["mode"], "acceptEdits");
    EXPECT_EQ(resume["modeSource"], "hook");
}

TEST(SessionRecords, TranscriptModeAndTheBypassLineOnce) {
    WakeState ws(one_wait());
    const auto config = ws.home.path() / "claude";
    // The transcript's bypassPermissions outranks the claim "plan". Finding it also records the
    // transcript path and sets bypassSaid.
    write_transcript(config, "S", "bypassPermissions");
    resident::session_agent(*ws, "s1", local_block(config, "plan"));
    Json resume = resume_of(ws);
    EXPECT_EQ(resume["mode"], "bypassPermissions");
    EXPECT_EQ(resume["modeSource"], "transcript");
    EXPECT_EQ(resume["transcript"], (config / "projects" / "-w" / "S.jsonl").string());
    EXPECT_TRUE(resume["bypassSaid"].is_number_integer());

    // Counts the bypass lines in the log, searching again from one past each match.
    auto said = [&] {
        std::string log = read_file(ws.home.file("quillmere.log"));
        std::size_t n = 0;
        for (auto at = log.find("ran in bypassPermissions mode"); at != std::string::npos;
             at = log.find("ran in bypassPermissions mode", at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(said(), 1u);
    // bypassSaid is already set, so no second line is written. Clearing it to null lets the next
    // update write the line again.
    EXPECT_EQ(resident::update_session(*ws, "s1"), (resident::SessionMode{"bypassPermissions", "transcript"}));
    EXPECT_EQ(said(), 1u);
    ws->with_state([](resident::PersistedState& p) { p.subs["s1"]["resume"]["bypassSaid"] = nullptr; });
    resident::update_session(*ws, "s1");
    EXPECT_EQ(said(), 2u);

    // An unknown subscription gives no mode, and an empty session gives default with source
    // unknown.
    EXPECT_FALSE(resident::update_session(*ws, "nope"));
    EXPECT_EQ(resident::session_mode(*ws, "", config.string(), std::nullopt),
              (resident::SessionMode{"default", "unknown"}));
    EXPECT_EQ(resident::session_mode(*ws, "S", config.string(), "plan"),
              (resident::SessionMode{"bypassPermissions", "transcript"}));
    // No transcript there: the hook report found on the session's record.
    ws->with_state([](resident::PersistedState& p) { p.subs["s1"]["resume"]["hookMode"] = "plan"; });
    EXPECT_EQ(resident::session_mode(*ws, "S", (ws.home.path() / "none").string(), "auto"),
              (resident::SessionMode{"plan", "hook"}));
}

// read_resume gives nothing when "resume" is missing or not an object. An empty configDir is kept
// and returned as is by config_folder, and a non-string claude leaves claude empty. Only an unset
// config_dir falls back to HOME/.claude, here /home/q/.claude.
TEST(SessionRecords, ReadResumeGivesTheTypedView) {
    EXPECT_FALSE(resident::read_resume(parse(R"({"session":"S"})")));
    EXPECT_FALSE(resident::read_resume(parse(R"({"resume":[]})")));
    auto view = resident::read_resume(parse(R"({"session":"S","folder":"/w","resume":{"configDir":"","mode":"plan",
                                                "claude":7}})"));
    ASSERT_TRUE(view);
    EXPECT_EQ(view->session, "S");
    EXPECT_EQ(view->config_dir, "");
    EXPECT_FALSE(view->claude);
    EXPECT_EQ(view->config_folder(), std::filesystem::path(""));
    testing_support::ScopedEnv home("HOME", "/home/q");
    view->config_dir.reset();
    EXPECT_EQ(view->config_folder(), std::filesystem::path("/home/q/.claude"));
}

// ------------------------------------------------------------------ op take

namespace {

// Runs take_items to completion and keeps only its reply.
Json take(WakeState& ws, const std::string& request) {
    return run_async(resident::take_items(ws.state, parse(request))).reply;
}

}  // namespace

// Session S gets "a" and "b" in queue order, from two spaces. "other" belongs to session T, and
// "held" is skipped because its subscription s3 has a wait hold.
TEST(TakeOp, HandsTheSessionsUntakenItemsInQueueOrder) {
    resident::PersistedState seed = one_wait();
    seed.subs["s2"] = parse(R"({"space":"personal","kind":"subscription","session":"S"})");
    seed.subs["s3"] = parse(R"({"space":"personal","kind":"subscription","session":"S"})");
    seed.queue = {queued_item("a", "personal", "s1", "S", 1), queued_item("other", "personal", "s1", "T", 2),
                  queued_item("held", "personal", "s3", "S", 3), queued_item("b", "t1", "s2", "S", 4, "note")};
    WakeState ws(std::move(seed));
    ws->wait_holds.with([](resident::LocalWaitHolds& h) { h["s3"] = 1; });

    Json reply = take(ws, R"({"session":"S"})");
    // The first 21 characters pin the key order: "ok" comes before "items".
    EXPECT_EQ(util::dump(reply).substr(0, 21), R"({"ok":true,"items":[{)");
    ASSERT_EQ(reply["items"].size(), 2u);
    EXPECT_EQ(reply["items"][0]["id"], "a");
    EXPECT_EQ(reply["items"][1]["id"], "b");
    std::vector<Json> items{reply["items"][0], reply["items"][1]};
    EXPECT_EQ(reply["text"], wake::handover_text(items));
    auto core = ws.core();
    // An item taken without a "by" is marked as taken by "stop hook".
    EXPECT_EQ(core.queue[0]["takenBy"], "stop hook");
    EXPECT_TRUE(core.queue[1]["takenAt"].is_null());
    EXPECT_TRUE(core.queue[2]["takenAt"].is_null());  // left to the stream that holds it

    // A second take finds a and b already taken, and a request naming no session takes nothing.
    EXPECT_EQ(util::dump(take(ws, R"({"session":"S","by":"prompt hook"})")), R"({"ok":true,"items":[],"text":""})");
    EXPECT_EQ(util::dump(take(ws, R"({})")), R"({"ok":true,"items":[],"text":""})");
}

// While the state is paused, nothing is handed out, even though "a" is queued for S.
TEST(TakeOp, NothingWhilePaused) {
    resident::PersistedState seed = one_wait();
    seed.queue = {queued_item("a", "personal", "s1", "S", 1)};
    seed.paused = parse(R"({"at":1,"by":"me"})");
    WakeState ws(std::move(seed));
    EXPECT_EQ(util::dump(take(ws, R"({"session":"S"})")), R"({"ok":true,"items":[],"text":""})");
}

// configDir "/nowhere" holds no transcript, so a recorded hook mode becomes the session's mode.
// The rows run in order on one state, so each row sees what earlier rows left.
TEST(TakeOp, RecordsTheHooksModeAndSettlesAttentionFromThePrompt) {
    resident::PersistedState seed = one_wait();
    seed.subs["s1"]["resume"] = parse(R"({"agent":"claude-code","configDir":"/nowhere","claim":null})");
    seed.attention = {parse(R"({"what":"held","space":"personal","session":"S"})"),
                      parse(R"({"what":"held","space":"personal","session":"T"})")};
    WakeState ws(std::move(seed));

    struct Case {
        const char* request;
        std::optional<std::string> hook_mode;
        std::size_t attention;
    };
    // An unrecognised mode records nothing, and a prompt hook on a resumed session neither records
    // nor settles. "manual" is recorded as default. A prompt hook settles S's attention even with
    // an unrecognised mode, keeping the earlier default, and then "plan" replaces it.
    const Case cases[] = {
        {R"({"session":"S","mode":"unknown-mode"})", std::nullopt, 2},
        {R"({"session":"S","mode":"manual","by":"prompt hook","resumed":true})", std::nullopt, 2},
        {R"({"session":"S","mode":"manual"})", "default", 2},
        {R"({"session":"S","mode":"unknown-mode","by":"prompt hook"})", "default", 1},
        {R"({"session":"S","mode":"plan","by":"prompt hook"})", "plan", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        take(ws, c.request);
        Json resume = resume_of(ws);
        EXPECT_EQ(util::as_str(util::field(resume, "hookMode")), c.hook_mode);
        if (c.hook_mode) {
            EXPECT_EQ(resume["mode"], *c.hook_mode);
            EXPECT_EQ(resume["modeSource"], "hook");
            EXPECT_TRUE(resume["hookAt"].is_number_integer());
        }
        EXPECT_EQ(ws.core().attention.size(), c.attention);
    }
    EXPECT_EQ(ws.core().attention[0]["session"], "T");
}

// ------------------------------------------------------------------ explanations

TEST(SessionExplanations, WhatAWakeWouldDoOpenAndClosed) {
    // The temporary home is a real folder, so records built here have a folder on this computer,
    // which a resume requires.
    testing_support::TempHome home;
    const std::string folder = home.str();
    // Builds a personal subscription for session S in that folder, adding the extra fields and,
    // when given, a resume block.
    auto record = [&](const std::string& extra, const std::string& resume) {
        return parse(fmt::format(R"({{"space":"personal","session":"S","folder":"{}"{}{}}})", folder, extra,
                                 resume.empty() ? "" : R"(,"resume":)" + resume));
    };
    const std::string good = R"({"agent":"claude-code","configDir":"/cfg","transcript":"/cfg/t.jsonl",)"
                             R"("mode":"acceptEdits","modeSource":"hook"})";
    // A null pointer skips that side, while the text "null" expects the explanation to dump as
    // JSON null.
    struct Case {
        const char* name;
        Json record;
        bool courier_on;
        const char* open;    // dumped, or "null"
        const char* closed;  // dumped, or "null"
    };
    // An ended record gives null both ways. The open line names default mode even when the
    // record's mode is acceptEdits, but names bypassPermissions when that is the mode. Without a
    // transcript the refusal names the config folder. A mode with no source is resumed with the
    // default text.
    const Case cases[] = {
        {"ended", record(R"(,"ended":5)", good), true, "null", "null"},
        {"eligible both ways", record("", good), true,
         R"x({"would":true,"mode":"default","line":"If its session is open when a wake comes: sent in by a courier (default mode; one small model call)."})x",
         R"x({"would":true,"mode":"acceptEdits","source":"hook","line":"If its session is closed when a wake comes: resumed in acceptEdits mode (the mode its hooks reported)."})x"},
        {"courier off", record("", good), false,
         R"x({"would":false,"why":"off","line":"If its session is open: no courier — delivering into open sessions is off on this computer."})x",
         nullptr},
        {"live delivery", record(R"(,"delivery":"live")", good), true, nullptr,
         R"x({"would":false,"why":"its delivery is `live`, which is never resumed","line":"Not resumed when closed: its delivery is `live`, which is never resumed."})x"},
        {"never", record(R"(,"delivery":"never")", good), true,
         R"x({"would":false,"why":"its delivery is `never`","line":"If its session is open: no courier — its delivery is `never`."})x",
         nullptr},
        {"no resume", record("", ""), true,
         R"x({"would":false,"why":"it wasn't made from inside a Claude Code session on this computer","line":"If its session is open: no courier — it wasn't made from inside a Claude Code session on this computer."})x",
         nullptr},
        {"other agent", record("", R"({"agent":""})"), true,
         R"x({"would":false,"why":"only Claude Code sessions get a courier","line":"If its session is open: no courier — only Claude Code sessions get a courier."})x",
         R"x({"would":false,"why":"Quillmere resumes only Claude Code sessions (this is unknown)","line":"Not resumed when closed: Quillmere resumes only Claude Code sessions (this is unknown)."})x"},
        {"no transcript", record("", R"({"agent":"claude-code","configDir":"/cfg","mode":"bypassPermissions"})"), true,
         R"x({"would":false,"why":"Claude Code has no transcript of this session in /cfg","line":"If its session is open: no courier — Claude Code has no transcript of this session in /cfg."})x",
         nullptr},
        {"bypass courier, unknown source",
         record("", R"({"agent":"claude-code","transcript":"/t","mode":"bypassPermissions"})"), true,
         R"x({"would":true,"mode":"bypassPermissions","line":"If its session is open when a wake comes: sent in by a courier (bypassPermissions mode; one small model call)."})x",
         R"x({"would":true,"mode":"bypassPermissions","source":"unknown","line":"If its session is closed when a wake comes: resumed in bypassPermissions mode (not known, so the default)."})x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.open) {
            EXPECT_EQ(util::dump(resident::explain_open(c.record, c.courier_on)), c.open);
        }
        if (c.closed) {
            EXPECT_EQ(util::dump(resident::explain_closed(c.record)), c.closed);
        }
    }
    // The folder must be on this computer for a resume, not for a courier.
    Json away = parse(R"({"session":"S","folder":"/no/such/folder","resume":)" + good + "}");
    EXPECT_EQ(util::json_str(resident::explain_closed(away), "why"), "its folder isn't on this computer");
    EXPECT_TRUE(util::json_true(resident::explain_open(away, true), "would"));
    // A record without a session gets no courier, whatever its folder.
    EXPECT_EQ(util::json_str(resident::explain_open(parse(R"({"folder":"/"})"), true), "why"), "it names no session");
}
