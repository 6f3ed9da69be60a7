/*
 * Tests the pieces a resume is built from: parsing and describing permission modes, finding a
 * session's transcript and reading its latest mode, searching a transcript's tail, reading the
 * dialog expiry setting, and naming a session socket. Further tests describe the calling session
 * from its environment, locate the claude program, and view a local trigger record. Each test
 * builds its files under a TempHome and sets environment variables with ScopedEnv. The helpers at
 * the top write transcript lines, read back a mode's canonical name, and make executable scripts
 * for the program search.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "resident/local/trigger_view.h"
#include "resident/state/state.h"
#include "resident/tokens/token_store.h"
#include "resume/claude_program.h"
#include "resume/permission_mode.h"
#include "resume/session.h"
#include "resume/transcripts.h"
#include "support/json_text.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using resume::PermissionMode;
using testing_support::ScopedEnv;
using testing_support::TempHome;
using testing_support::write_file;
using testing_support::parse;
using util::Json;

namespace {

// One user transcript line with the given permissionMode. sidechain marks it as a side
// conversation, which mode reading must skip.
std::string user_line(std::string_view mode, bool sidechain = false) {
    return fmt::format(R"({{"type":"user","isSidechain":{},"permissionMode":"{}","message":"hi"}})",
                       sidechain ? "true" : "false", mode);
}

// The canonical name of the file's mode, or nullopt when none is found, so cases compare plain
// strings.
std::optional<std::string> mode_of(const fs::path& file) {
    auto mode = resume::session_permission_mode(file);
    if (!mode) return std::nullopt;
    return std::string(mode->name());
}

// A shebang script with mode 0755, so it counts as an executable program in the search.
void make_executable(const fs::path& path) {
    write_file(path, "#!/bin/sh\n");
    ::chmod(path.c_str(), 0755);
}

// ---------------------------------------------------------------- modes

TEST(PermissionMode, ParsesCanonicalNamesAndManualOnly) {
    // Names are exact and case-sensitive, surrounding whitespace is trimmed, and "manual" is read
    // as "default".
    struct Case {
        const char* text;
        const char* name;  // nullptr: not a mode
    };
    const Case cases[] = {
        {"default", "default"},         {"acceptEdits", "acceptEdits"}, {"bypassPermissions", "bypassPermissions"},
        {"plan", "plan"},               {"dontAsk", "dontAsk"},         {"auto", "auto"},
        {"manual", "default"},          {"  plan\t", "plan"},           {"Plan", nullptr},
        {"acceptedits", nullptr},       {"", nullptr},                  {"bypass", nullptr},
    };
    for (const auto& c : cases) {
        const auto mode = PermissionMode::parse(c.text);
        if (c.name == nullptr) {
            EXPECT_FALSE(mode.has_value()) << c.text;
        } else {
            ASSERT_TRUE(mode.has_value()) << c.text;
            EXPECT_EQ(mode->name(), c.name) << c.text;
        }
    }
}

TEST(PermissionMode, DescribesUnknownWordsAsDefault) {
    EXPECT_EQ(PermissionMode::describe("plan"), "plan mode: it reads and plans, and changes nothing");
    // Unknown, empty and "manual" words all get the default description.
    EXPECT_EQ(PermissionMode::describe("nonsense"), PermissionMode::describe("default"));
    EXPECT_EQ(PermissionMode::describe("manual"), PermissionMode::describe("default"));
    EXPECT_TRUE(PermissionMode::describe("").starts_with("default mode: it reads;"));
    EXPECT_EQ(PermissionMode::describe("bypassPermissions"),
              "bypassPermissions mode: every tool runs without asking — commands, edits, the network — with nobody "
              "watching");
}

// ---------------------------------------------------------------- transcripts

TEST(Transcripts, FindsTheNewestOfValidIdsOnly) {
    TempHome home;
    const fs::path config = home.file("cc");
    // The same id exists in two project folders; the one written later wins, whatever the folder
    // order.
    write_file(config / "projects/a/S-1.jsonl", "old\n");
    write_file(config / "projects/b/S-1.jsonl", "new\n");
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(config / "projects/a/S-1.jsonl", now - std::chrono::hours(1));
    fs::last_write_time(config / "projects/b/S-1.jsonl", now);
    EXPECT_EQ(resume::find_transcript(config, "S-1"), config / "projects/b/S-1.jsonl");

    write_file(config / "projects/a/.hidden.jsonl", "x\n");
    write_file(config / "projects/a.jsonl", "x\n");
    // Ids that are empty, start with a dot, contain a path separator or a space, or are not plain
    // ASCII are refused outright.
    for (const char* bad : {"", ".hidden", "../a", "a/b", "S 1", "é"}) EXPECT_FALSE(resume::find_transcript(config, bad)) << bad;
    // Valid but absent ids give nothing, and so does a missing config dir.
    EXPECT_FALSE(resume::find_transcript(config, "missing"));
    EXPECT_FALSE(resume::find_transcript(home.file("nowhere"), "S-1"));
}

TEST(Transcripts, ModeComesFromTheLatestCountedUserEntry) {
    TempHome home;
    struct Case {
        const char* name;
        std::string content;
        std::optional<std::string> mode;
    };
    // Only non-sidechain user entries with a recognised mode count, and the last such entry wins.
    // CRLF endings, a missing final line feed and broken lines do not stop the read.
    const Case cases[] = {
        {"latest wins", user_line("plan") + "\n" + user_line("default") + "\n" + user_line("acceptEdits") + "\n",
         "acceptEdits"},
        {"sidechain skipped", user_line("plan") + "\n" + user_line("bypassPermissions", true) + "\n", "plan"},
        {"unknown word skipped", user_line("dontAsk") + "\n" + user_line("sideways") + "\n", "dontAsk"},
        {"capital letter is not a mode", user_line("Plan") + "\n", std::nullopt},
        {"manual reads as default", user_line("manual") + "\r\n", "default"},
        {"assistant entries do not count",
         user_line("plan") + "\n" + R"({"type":"assistant","permissionMode":"auto"})" + "\n", "plan"},
        {"no line feed at the end", user_line("auto"), "auto"},
        {"broken lines ignored", user_line("plan") + "\n{not json \"permissionMode\"\n", "plan"},
        {"empty file", "", std::nullopt},
    };
    for (const auto& c : cases) {
        const fs::path file = home.file("t.jsonl");
        write_file(file, c.content);
        EXPECT_EQ(mode_of(file), c.mode) << c.name;
    }
    EXPECT_FALSE(mode_of(home.file("missing.jsonl")));
}

TEST(Transcripts, ModeInTheFirstLineOfALongTranscriptIsFound) {
    TempHome home;
    // About 1 KiB of assistant text per line, repeated to pad the transcript to 600 KiB.
    const std::string filler = std::string(R"({"type":"assistant","text":")") + std::string(1000, 'x') + "\"}\n";
    // 600 KiB: three windows. The second case puts one line of ~300 KiB first,
    // so it crosses the boundary between the second and third windows.
    std::string body;
    while (body.size() < 600 * 1024) body += filler;
    const std::string long_first = R"({"type":"user","permissionMode":"plan","pad":")" + std::string(300 * 1024, 'p') + "\"}\n";
    // A mode in the very first line is found even when nothing after it holds one, whether that
    // line is short or long enough to cross windows.
    for (const std::string& first : {user_line("plan") + "\n", long_first}) {
        const fs::path file = home.file("long.jsonl");
        write_file(file, first + body);
        EXPECT_EQ(mode_of(file), "plan") << first.size();
    }
    // A mode line that straddles the start of the last window, later lines
    // holding no mode.
    const std::string mode_line = user_line("dontAsk") + "\n";
    std::string tail = R"({"type":"assistant","text":")";
    // The tail is 262144 bytes minus half the mode line, less the three closing bytes added after
    // the padding, so the last 256 KiB window begins halfway through the mode line.
    tail += std::string(262'144 - mode_line.size() / 2 - tail.size() - 3, 'y') + "\"}\n";
    const fs::path file = home.file("straddle.jsonl");
    write_file(file, body + mode_line + tail);
    EXPECT_EQ(mode_of(file), "dontAsk");
}

TEST(Transcripts, ContainsLooksAtTheLastTwoMebibytesOnly) {
    TempHome home;
    const fs::path file = home.file("t.jsonl");
    const std::string marker = "(delivery d-42)";
    // The first marker sits before 3 MiB of filler, outside the last 2 MiB; the second lies in the
    // final KiB.
    std::string content = marker + std::string(3 * 1024 * 1024, '.') + "(delivery d-43)" + std::string(1024, '.');
    write_file(file, content);
    EXPECT_FALSE(resume::transcript_contains(file, marker));
    EXPECT_TRUE(resume::transcript_contains(file, "(delivery d-43)"));
    // An empty needle never matches.
    EXPECT_FALSE(resume::transcript_contains(file, ""));
    EXPECT_FALSE(resume::transcript_contains(home.file("missing"), "x"));
}

TEST(Transcripts, DialogExpiry) {
    TempHome home;
    const fs::path config = home.file("cc");
    using std::chrono::seconds;
    struct Case {
        const char* settings;  // nullptr: no file
        std::optional<seconds> expiry;
    };
    // "60s" and "10m" parse to 60 and 600 seconds, and "never" to no expiry. A number, a missing
    // key, bad JSON or no file all fall back to 300 seconds.
    const Case cases[] = {
        {R"({"dialogExpiry": "60s"})", seconds(60)},  {R"({"dialogExpiry": "10m"})", seconds(600)},
        {R"({"dialogExpiry": "never"})", std::nullopt}, {R"({"dialogExpiry": "5m"})", seconds(300)},
        {R"({"dialogExpiry": 60})", seconds(300)},     {R"({})", seconds(300)},
        {"not json", seconds(300)},                    {nullptr, seconds(300)},
    };
    for (const auto& c : cases) {
        fs::remove(config / "settings.json");
        if (c.settings != nullptr) write_file(config / "settings.json", c.settings);
        EXPECT_EQ(resume::dialog_expiry(config), c.expiry) << (c.settings ? c.settings : "no file");
    }
}

TEST(Transcripts, SessionSocketAndAddress) {
    // A process id far above any real one: neither socket form exists.
    EXPECT_FALSE(resume::session_socket(2'000'000'000));
    // A socket path becomes an address by adding the "uds:" prefix.
    EXPECT_EQ(resume::session_address("/tmp/cc-socks/7.sock"), "uds:/tmp/cc-socks/7.sock");
}

// ---------------------------------------------------------------- the caller's session

TEST(CurrentSession, NoneOutsideClaudeCode) {
    // An unset or blank session id means the caller is not inside Claude Code.
    ScopedEnv no_session("CLAUDE_CODE_SESSION_ID", std::nullopt);
    EXPECT_FALSE(resume::current_session("plan"));
    ScopedEnv blank_session("CLAUDE_CODE_SESSION_ID", "   ");
    EXPECT_FALSE(resume::current_session("plan"));
}

TEST(CurrentSession, DescribesTheCallerInKeyOrder) {
    TempHome home;
    make_executable(home.file("bin/claude"));
    // PATH has an empty entry ("::") before bin, so the search must skip empty entries to reach
    // the program.
    const std::string path = home.file("empty").string() + "::" + home.file("bin").string();
    ScopedEnv session("CLAUDE_CODE_SESSION_ID", "S1");
    ScopedEnv path_env("PATH", path);
    ScopedEnv config("CLAUDE_CONFIG_DIR", " /cfg ");
    ScopedEnv no_override("QUILLMERE_CLAUDE", std::nullopt);

    // "manual" claims default. The config dir is reported as set, spaces included, and the program
    // by its full found path.
    const auto described = resume::current_session("manual");
    ASSERT_TRUE(described);
    Json expected = Json::object();
    expected["agent"] = "claude-code";
    expected["configDir"] = " /cfg ";
    expected["claude"] = home.file("bin/claude").string();
    expected["path"] = path;
    expected["claim"] = "default";
    EXPECT_EQ(util::dump(*described), util::dump(expected));

    // An empty CLAUDE_CONFIG_DIR is reported as null, and a miscased or absent mode gives a null
    // claim.
    ScopedEnv no_config("CLAUDE_CONFIG_DIR", "");
    const auto bypass = resume::current_session("bypassPermissions");
    ASSERT_TRUE(bypass);
    EXPECT_EQ((*bypass)["claim"], "bypassPermissions");
    EXPECT_TRUE((*bypass)["configDir"].is_null());
    EXPECT_TRUE((*resume::current_session("Plan"))["claim"].is_null());
    EXPECT_TRUE((*resume::current_session(std::nullopt))["claim"].is_null());
}

TEST(FindClaude, SearchOrderAndOverrides) {
    TempHome home;
    make_executable(home.file("a/claude"));
    make_executable(home.file("remembered/claude"));
    write_file(home.file("plain/claude"), "not executable");
    fs::create_directories(home.file("dir/claude"));
    ScopedEnv fake_home("HOME", home.file("h").string());
    ScopedEnv no_override("QUILLMERE_CLAUDE", std::nullopt);
    ScopedEnv no_stop("QUILLMERE_CLAUDE_SEARCH", std::nullopt);

    // Empty entries, a directory named claude and a non-executable file are all skipped, so the
    // search lands on a/claude.
    const std::string search =
        fmt::format(":{}::{}:{}:", home.file("dir").string(), home.file("plain").string(), home.file("a").string());
    EXPECT_EQ(resume::find_claude(search, std::nullopt), home.file("a/claude"));
    // When the search finds only a directory, the remembered path is returned.
    EXPECT_EQ(resume::find_claude(home.file("dir").string(), home.file("remembered/claude")),
              home.file("remembered/claude"));

    make_executable(home.file("h/.local/bin/claude"));
    // With neither argument, $HOME/.local/bin/claude is found.
    EXPECT_EQ(resume::find_claude(std::nullopt, std::nullopt), home.file("h/.local/bin/claude"));
    {
        // " 0 ", once trimmed, turns off the argument-free search, while an explicit search still
        // works.
        ScopedEnv stop("QUILLMERE_CLAUDE_SEARCH", " 0 ");
        EXPECT_FALSE(resume::find_claude(std::nullopt, std::nullopt));
        EXPECT_EQ(resume::find_claude(home.file("a").string(), std::nullopt), home.file("a/claude"));
    }
    {
        // An override that names a non-executable file yields nothing, even when the search could
        // succeed.
        ScopedEnv only("QUILLMERE_CLAUDE", home.file("plain/claude").string());
        EXPECT_FALSE(resume::find_claude(home.file("a").string(), std::nullopt));
    }
    {
        // A blank override is ignored.
        ScopedEnv blank("QUILLMERE_CLAUDE", "  ");
        EXPECT_EQ(resume::find_claude(home.file("a").string(), std::nullopt), home.file("a/claude"));
    }
    fs::create_symlink(home.file("a/claude"), home.file("link"));
    ScopedEnv linked("QUILLMERE_CLAUDE", home.file("link").string());
    // A symlink override is returned as the link path itself.
    EXPECT_EQ(resume::find_claude(std::nullopt, std::nullopt), home.file("link"));
}

// ---------------------------------------------------------------- trigger view

TEST(TriggerView, ShowsTheLocalRecordWithoutItsPath) {
    TempHome home;
    resident::PersistedState persisted;
    // gtrigger1's run holds a path that the view must drop, and its folder does not exist.
    persisted.subs["gtrigger1"] = parse(R"({"kind": "trigger", "space": "personal", "via": "cli",
        "run": {"folder": "/definitely/not/here", "mode": "plan", "path": "/usr/bin:/bin", "claude": "/x/claude"},
        "bySession": "S1"})");
    persisted.subs["gtrigger2"] = parse(R"({"kind": "trigger", "run": {"folder": "/tmp"}, "ended": 5})");
    persisted.subs["w1"] = parse(R"({"kind": "wait"})");
    resident::ResidentState state(std::make_shared<resident::FileStore>(home.file("tokens")), persisted);
    // Marks gtrigger2 as firing.
    state.trigger_firings.with([](resident::KeySet& set) { set.insert("gtrigger2"); });

    const Json first = resident::trigger_record(state, "gtrigger1");
    // The view adds here, allowed (the mode's description), firing and folderMissing, fills absent
    // fields with null, and leaves out run.path.
    EXPECT_EQ(util::dump(first),
              util::dump(parse(R"({"here": true, "run": {"folder": "/definitely/not/here", "mode": "plan",
                  "claude": "/x/claude"}, "allowed": "plan mode: it reads and plans, and changes nothing",
                  "via": "cli", "madeBy": null, "bySession": "S1", "lastFire": null, "ended": null,
                  "firing": false, "folderMissing": true})")));
    // The record itself keeps its path.
    EXPECT_TRUE(state.with_state([](resident::PersistedState& s) { return s.subs["gtrigger1"]["run"].contains("path"); }));

    // gtrigger2 has no mode, so allowed is the default description; /tmp exists, so folderMissing
    // is false.
    const Json second = resident::trigger_record(state, "gtrigger2");
    EXPECT_EQ(second["firing"], true);
    EXPECT_EQ(second["folderMissing"], false);
    EXPECT_EQ(second["ended"], 5);
    EXPECT_EQ(second["allowed"], PermissionMode::describe("default"));

    // Non-trigger and unknown ids give null.
    EXPECT_TRUE(resident::trigger_record(state, "w1").is_null());
    EXPECT_TRUE(resident::trigger_record(state, "gnothere").is_null());
}

}  // namespace
