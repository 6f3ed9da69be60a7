// The local client: judging a resident's hello, finding or starting the
// resident, and `quillmere ensure-resident` run as the real program.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "local/client.h"
#include "support/fake_resident.h"
#include "support/resident_process.h"
#include "support/run_async.h"
#include "support/run_program.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

using namespace testing_support;
using util::Json;
using Kind = local::ResidentVerdict::Kind;

namespace {

// ---- the judgement of a hello reply ----

Json hello(std::string version, Json accepts = Json::array({1, 2})) {
    // Builds a hello reply that is fixed apart from version and accepts, with pid 42, protocol 2
    // and a release build, so each case changes only the fields it names through with.
    return {{"ok", true},         {"version", version},          {"protocol", 2},
            {"accepts", accepts}, {"pid", 42},                   {"stay", false},
            {"exe", "/usr/bin/quillmere"}, {"binary", "1:2:3:4.5"}, {"stale", false},
            {"build", "release"}, {"store", "file"}};
}

// Takes the reply by value and returns the changed copy, so nested calls like with(with(r, ...),
// ...) never touch the caller's Json.
Json with(Json reply, const std::string& key, Json value) {
    // A discarded value is the signal to remove the key; any ordinary value, null included, would
    // be stored instead.
    if (value.is_discarded()) reply.erase(key);
    else reply[key] = std::move(value);
    return reply;
}
// Passing drop to with erases that key, as the "version missing" case does.
const Json drop = Json(Json::value_t::discarded);

// Only exe and build vary between cases; the version is fixed at 0.6.9 and the app folder at
// /Applications/Quillmere.app, which the expected refusal texts quote.
local::ThisProgram program_at(std::string exe, std::string build = "release") {
    return {std::move(build), std::move(exe), "0.6.9", "/Applications/Quillmere.app"};
}

// app_exe lies inside the app folder given to program_at, so a hello carrying it marks the app's
// own resident; elsewhere lies outside it.
const std::string app_exe = "/Applications/Quillmere.app/Contents/MacOS/quillmere";
const std::string elsewhere = "/usr/local/bin/quillmere";

// Expected replace_refusal text for a copy outside the app meeting the app's 0.6.9 resident; a
// Refuse verdict's text is this plus a trailing period.
const std::string app_objection =
    "Quillmere.app's own resident (0.6.9, pid 42) runs for this data folder; this copy of quillmere (0.6.9, "
    "/usr/local/bin/quillmere) never replaces the app's resident of its version or newer";

// Each case feeds one reply to three functions: resident_current, replace_refusal and
// resident_verdict. In this table, Replace appears only where replace_refusal gives nothing. Keep
// appears where a refusal exists yet the resident is of this version or newer and accepts 2.
// Refuse covers the other refused cases and carries the refusal text plus a period.
TEST(ResidentJudgement, CurrentRefusalAndVerdict) {
    struct Case {
        std::string name;
        local::ThisProgram self;
        Json reply;
        bool current;
        std::optional<std::string> refusal;
        Kind verdict;
        // Empty unless the verdict is Refuse.
        std::string error;  // the text of a Refuse
    };
    // The app's resident of this version marked stale, and the app's 0.7.0 resident that speaks
    // only protocol 3.
    const Json stale_in_app = with(with(hello("0.6.9"), "exe", app_exe), "stale", true);
    const Json newer_in_app = with(with(hello("0.7.0", Json::array({3})), "exe", app_exe), "protocol", 3);
    // Notable rows: stale makes a resident of this version not current, yet a newer stale one is
    // still current; a protocol given as the string "2" is not current; "Quillmere.application" is
    // not inside the app folder because the folder name must be followed by a slash; a missing
    // version or pid prints as "?" and a non-string exe is left out of the text.
    const Case cases[] = {
        {"this version", program_at(elsewhere), hello("0.6.9"), true, std::nullopt, Kind::Replace, ""},
        {"newer, speaks 2", program_at(elsewhere), hello("0.7.0"), true, std::nullopt, Kind::Replace, ""},
        {"newer and stale is still used", program_at(elsewhere), with(hello("0.6.10", Json::array({2})), "stale", true),
         true, std::nullopt, Kind::Replace, ""},
        {"newer, not speaking 2", program_at(elsewhere), hello("0.7.0", Json::array({3})), false, std::nullopt,
         Kind::Replace, ""},
        {"older", program_at(elsewhere), hello("0.6.8"), false, std::nullopt, Kind::Replace, ""},
        {"this version, stale", program_at(elsewhere), with(hello("0.6.9"), "stale", true), false, std::nullopt,
         Kind::Replace, ""},
        {"protocol as text", program_at(elsewhere), with(hello("0.6.9"), "protocol", "2"), false, std::nullopt,
         Kind::Replace, ""},
        {"version missing", program_at(elsewhere), with(hello("0.6.9"), "version", drop), false, std::nullopt,
         Kind::Replace, ""},
        {"not an object", program_at(elsewhere), Json::array({1}), false, std::nullopt, Kind::Replace, ""},
        {"app's stale resident met by a copy", program_at(elsewhere), stale_in_app, false, app_objection, Kind::Keep,
         ""},
        {"app's resident, not stale", program_at(elsewhere), with(stale_in_app, "stale", false), true, app_objection,
         Kind::Keep, ""},
        {"app's stale resident without protocol 2", program_at(elsewhere),
         with(stale_in_app, "accepts", Json::array({1})), false, app_objection, Kind::Refuse, app_objection + '.'},
        {"app's older resident", program_at(elsewhere), with(stale_in_app, "version", "0.6.8"), false, std::nullopt,
         Kind::Replace, ""},
        {"app's newer resident speaking 3, met by a copy", program_at(elsewhere), newer_in_app, false,
         "Quillmere.app's own resident (0.7.0, pid 42) runs for this data folder; this copy of quillmere (0.6.9, "
         "/usr/local/bin/quillmere) never replaces the app's resident of its version or newer",
         Kind::Refuse,
         "Quillmere.app's own resident (0.7.0, pid 42) runs for this data folder; this copy of quillmere (0.6.9, "
         "/usr/local/bin/quillmere) never replaces the app's resident of its version or newer."},
        {"the same met by the app's own program", program_at("/Applications/Quillmere.app/Contents/quillmere"),
         newer_in_app, false, std::nullopt, Kind::Replace, ""},
        {"the app folder's name without a slash after it", program_at(elsewhere),
         with(stale_in_app, "exe", "/Applications/Quillmere.application/quillmere"), false, std::nullopt,
         Kind::Replace, ""},
        {"a release resident met by a debug build", program_at(elsewhere, "debug"),
         with(hello("0.6.8"), "build", drop), false,
         "A release Quillmere resident (0.6.8, pid 42, /usr/bin/quillmere) runs for this data folder, and this is a "
         "debug build of Quillmere: it never asks a release resident to stop. Give this build a folder of its own "
         "with QUILLMERE_HOME",
         Kind::Refuse,
         "A release Quillmere resident (0.6.8, pid 42, /usr/bin/quillmere) runs for this data folder, and this is a "
         "debug build of Quillmere: it never asks a release resident to stop. Give this build a folder of its own "
         "with QUILLMERE_HOME."},
        {"a release resident without pid, exe or version, met by a debug build", program_at(elsewhere, "debug"),
         with(with(with(with(hello("0.6.9"), "pid", drop), "exe", 7), "version", drop), "stale", true), false,
         "A release Quillmere resident (?, pid ?) runs for this data folder, and this is a debug build of Quillmere: "
         "it never asks a release resident to stop. Give this build a folder of its own with QUILLMERE_HOME",
         Kind::Refuse,
         "A release Quillmere resident (?, pid ?) runs for this data folder, and this is a debug build of Quillmere: "
         "it never asks a release resident to stop. Give this build a folder of its own with QUILLMERE_HOME."},
        {"a stale release resident of this version, met by a debug build", program_at(elsewhere, "debug"),
         with(hello("0.6.9"), "stale", true), false,
         "A release Quillmere resident (0.6.9, pid 42, /usr/bin/quillmere) runs for this data folder, and this is a "
         "debug build of Quillmere: it never asks a release resident to stop. Give this build a folder of its own "
         "with QUILLMERE_HOME",
         Kind::Keep, ""},
        {"a debug resident met by a debug build", program_at(elsewhere, "debug"),
         with(hello("0.6.8"), "build", "debug"), false, std::nullopt, Kind::Replace, ""},
    };
    for (const auto& c : cases) {
        // Labels any failure below with the case's name.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(local::resident_current(c.reply), c.current);
        EXPECT_EQ(local::replace_refusal(c.self, c.reply), c.refusal);
        const auto verdict = local::resident_verdict(c.self, c.reply);
        EXPECT_EQ(verdict.kind, c.verdict);
        EXPECT_EQ(verdict.refusal, c.error);
    }
}

// ---- connecting and starting, in the test process ----

// The reply to `op` on a connection from connect_or_start, or the error.
util::Result<Json> connect_then(local::StartWith start, std::string op) {
    // The lambda receives start and op as parameters rather than capturing them, so the coroutine
    // frame owns its own copies for as long as it runs.
    return run_async([](local::StartWith start, std::string op) -> boost::asio::awaitable<util::Result<Json>> {
        auto conn = co_await local::connect_or_start(std::move(start));
        // A failed connect passes its error straight through; otherwise op is sent on the open
        // connection with nullptr as its third argument.
        if (!conn) co_return util::fail(conn.error());
        co_return co_await local::call_raw(*conn, op, nullptr);
    }(std::move(start), std::move(op)));
}

// Each test gets its own data folder, and TearDown stops any resident left running there so the
// next test starts clean.
class LocalClient : public ::testing::Test {
protected:
    void TearDown() override { stop_resident(home.path()); }
    TempHome home;
    // Holds QUILLMERE_TOKEN_STORE=file for the length of each test.
    ScopedEnv store{"QUILLMERE_TOKEN_STORE", "file"};
};

TEST_F(LocalClient, ProbeFindsNobodyWithoutAListener) {
    EXPECT_FALSE(local::probe());
    // A socket file with no listener must still count as nobody, and probing must not start a
    // resident, so resident.out is never created.
    write_file(socket_in(home.path()), "");  // a leftover file, nobody listening
    EXPECT_FALSE(local::probe());
    EXPECT_FALSE(std::filesystem::exists(home.file("resident.out")));
}

TEST_F(LocalClient, StartsTheResidentWhenNoneRunsAndSendsTheOpAsRequestTwo) {
    const auto reply = connect_then({QUILLMERE_BIN}, "hello");
    ASSERT_TRUE(reply) << reply.error();
    // The reply's id of 2 shows the op went out as the second request on the connection.
    EXPECT_EQ(util::dump((*reply)["id"]), "2");
    EXPECT_TRUE(local::probe());
    EXPECT_TRUE(std::filesystem::exists(home.file("resident.out")));
    EXPECT_EQ(log_lines_with(home.path(), "resident 0.6.9 started").size(), 1u);

    // The same resident serves the next client: nothing is started again.
    const auto again = connect_then({QUILLMERE_BIN}, "hello");
    ASSERT_TRUE(again);
    // Same pid and still one "started" log line mean the second client reused the first resident.
    EXPECT_EQ((*again)["pid"], (*reply)["pid"]);
    EXPECT_EQ(log_lines_with(home.path(), "resident 0.6.9 started").size(), 1u);
}

// A handler that answers every request with ok.
FakeReply answer_ok(const FakeLocalRequest&) { return FakeReply::with({{"ok", true}}); }

TEST_F(LocalClient, AsksAnOlderResidentToStopAndStartsItsOwn) {
    // The fake answers hello as 0.6.8 with pid 4242; its handler removes the socket on stop, so
    // the client can then start a real resident at the same path.
    const auto socket = socket_in(home.path());
    std::vector<FakeLocalRequest> seen;
    {
        // It goes when asked to stop, as a resident does.
        const auto leave_on_stop = [socket](const FakeLocalRequest& r) {
            if (util::json_str(r.request, "op") == "stop") std::filesystem::remove(socket);
            return FakeReply::with({{"ok", true}});
        };
        FakeResident old(socket, leave_on_stop, FakeReply::with(with(hello("0.6.8"), "pid", 4242)));
        const auto reply = connect_then({QUILLMERE_BIN}, "hello");
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_NE((*reply)["pid"], Json(4242));
        EXPECT_EQ((*reply)["version"], Json("0.6.9"));
        // Copied while the fake still exists, before it goes out of scope.
        seen = old.requests();
    }
    ASSERT_EQ(seen.size(), 1u);
    // The hello is answered by the fixed reply given to FakeResident, so the one recorded request
    // is the stop, with its reason, protocol 2 and id 2.
    EXPECT_EQ(util::dump(seen[0].request), R"({"why":"another version","v":2,"id":2,"op":"stop"})");
}

TEST_F(LocalClient, RefusesAResidentItMayNeitherUseNorReplace) {
    // The same reply as the table's "app's newer resident speaking 3" row, which gives Refuse.
    const Json app_resident = with(with(hello("0.7.0", Json::array({3})), "exe", app_exe), "protocol", 3);
    FakeResident app(socket_in(home.path()), answer_ok, FakeReply::with(app_resident));
    const auto reply = connect_then({QUILLMERE_BIN}, "hello");
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with("Quillmere.app's own resident (0.7.0, pid 42) runs for this data folder"))
        << reply.error();
    EXPECT_TRUE(reply.error().ends_with(" never replaces the app's resident of its version or newer."));
    // A refusal sends no stop and starts nothing, so resident.out never appears.
    EXPECT_TRUE(app.requests().empty());  // no stop
    EXPECT_FALSE(std::filesystem::exists(home.file("resident.out")));
}

TEST_F(LocalClient, GivesUpAfterThreeTriesWhenEveryHelloFails) {
    // Every hello is met by a closed connection, and the program started as
    // the resident only notes that it ran.
    FakeResident mute(socket_in(home.path()), answer_ok, FakeReply::close());
    const auto program = home.file("note-start");
    // A shell script standing in for the program; it appends its arguments to "starts" in the data
    // folder.
    write_file(program, "#!/bin/sh\necho \"$@\" >> \"$QUILLMERE_HOME/starts\"\n");
    // owner_all makes the script executable.
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    const auto reply = connect_then({program}, "hello");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), local::could_not_start);
    // The script ran twice, each time with the single argument resident, before could_not_start
    // was returned; wait_until allows for a start still appending.
    EXPECT_TRUE(wait_until([&] { return read_file(home.file("starts")) == "resident\nresident\n"; }))
        << read_file(home.file("starts"));
}

TEST_F(LocalClient, FailsAtOnceWhenResidentOutCannotBeOpened) {
    write_file(home.file("file"), "");
    // The data folder would sit below a regular file, so it cannot be created.
    ScopedEnv below_a_file("QUILLMERE_HOME", home.file("file/data").string());
    const auto reply = connect_then({QUILLMERE_BIN}, "hello");
    ASSERT_FALSE(reply);
    // The system's error text comes back on the first try, with no retries.
    EXPECT_EQ(reply.error(), "Not a directory");
}

// ---- ensure-resident, the real program ----

std::vector<std::pair<std::string, std::optional<std::string>>> resident_env() {
    // Both variables are passed to every ensure-resident run below.
    return {{"QUILLMERE_TOKEN_STORE", "file"}, {"QUILLMERE_IDLE_S", "60"}};
}

// Runs the real program, or a copy of it, with ensure-resident, adding --exact when asked.
ProgramResult ensure(bool exact, const std::string& program = QUILLMERE_BIN) {
    ProgramRun run;
    run.program = program;
    run.args = {"ensure-resident"};
    if (exact) run.args.push_back("--exact");
    run.env = resident_env();
    return run_program(run);
}

// Success means exit code 0, an empty stderr, and exactly one newline, which ends a JSON object;
// text that fails to parse gives null, so later checks fail instead of throwing.
Json line_of(const ProgramResult& result) {
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.out.ends_with("}\n")) << result.out;
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1);
    return util::parse_json(result.out).value_or(nullptr);
}

// Reads until read returns 0 or an error and keeps whatever arrived; a file that cannot be opened
// gives empty text, which the checks below treat as no match.
std::string read_text(const std::filesystem::path& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

// The live processes running `<program> resident` for the data folder.
std::vector<pid_t> residents_of(const std::filesystem::path& home) {
    using namespace std::string_literals;
    // The s literals keep the trailing NUL that ends each entry in /proc cmdline and environ. An
    // exact "resident\0" after the program name rules out extra arguments, and the NUL after the
    // home path stops a longer path sharing it from matching.
    const std::string resident_word = "resident\0"s;
    const std::string home_setting = "QUILLMERE_HOME="s + home.native() + "\0"s;
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Only all-digit entries in /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_text(entry.path() / "stat");
        // The command name in stat is wrapped in parentheses and may itself contain ") ", so the
        // last match is taken; the state letter follows it, and zombies (Z) are skipped.
        const auto state_at = stat.rfind(") ");
        if (state_at == std::string::npos || stat[state_at + 2] == 'Z') continue;
        const std::string cmdline = read_text(entry.path() / "cmdline");
        const auto first_end = cmdline.find('\0');
        // The program name before the first NUL is not checked, so any program run with the single
        // argument resident counts.
        if (first_end == std::string::npos || cmdline.substr(first_end + 1) != resident_word) continue;
        const std::string environ_text = read_text(entry.path() / "environ");
        if (environ_text.find(home_setting) == std::string::npos) continue;
        found.push_back(std::stoi(name));
    }
    return found;
}

// No token-store setting here, because resident_env passes it to each run.
class EnsureResident : public ::testing::Test {
protected:
    void TearDown() override { stop_resident(home.path()); }
    TempHome home;
};

TEST_F(EnsureResident, StartsOneWhenNoneRunsAndKeepsItNextTime) {
    const Json first = line_of(ensure(true));
    EXPECT_EQ(first["replaced"], Json(0));
    ASSERT_TRUE(first["pid"].is_number_unsigned());
    const Json was = {{"version", "0.6.9"}, {"pid", first["pid"]}, {"exe", first["exe"]}, {"stale", false}};
    EXPECT_EQ(util::dump(first["was"]), util::dump(was));
    EXPECT_EQ(first["exe"], Json(std::filesystem::canonical(QUILLMERE_BIN).string()));
    // Dumping v and then id gives "21": protocol 2 and request id 1.
    EXPECT_EQ(util::dump(first["v"]) + util::dump(first["id"]), "21");

    const Json second = line_of(ensure(true));
    EXPECT_EQ(second["pid"], first["pid"]);
    EXPECT_EQ(second["replaced"], Json(0));
    EXPECT_EQ(util::dump(second["was"]), util::dump(was));
    // Exactly one live process runs as the resident for this folder.
    EXPECT_EQ(residents_of(home.path()).size(), 1u);
}

TEST_F(EnsureResident, ExactReplacesTheResidentOfAnotherCopy) {
    const std::filesystem::path copy = home.file("qm");
    // The copy is a separate file, so its resident reports the copy's own path as exe.
    std::filesystem::copy_file(QUILLMERE_BIN, copy);
    const Json from_copy = line_of(ensure(true, copy.string()));
    EXPECT_EQ(from_copy["exe"], Json(copy.string()));

    // Any resident of this version will do without --exact.
    const Json kept = line_of(ensure(false));
    EXPECT_EQ(kept["pid"], from_copy["pid"]);
    EXPECT_EQ(kept["replaced"], Json(0));

    // With --exact, a resident started from another path is replaced even though its version
    // matches.
    const Json replaced = line_of(ensure(true));
    EXPECT_EQ(replaced["replaced"], Json(1));
    EXPECT_EQ(replaced["exe"], Json(std::filesystem::canonical(QUILLMERE_BIN).string()));
    EXPECT_NE(replaced["pid"], from_copy["pid"]);
    EXPECT_EQ(replaced["was"]["exe"], Json(copy.string()));
    EXPECT_EQ(replaced["was"]["pid"], from_copy["pid"]);
    EXPECT_EQ(log_lines_with(home.path(), "resident: asked to stop").size(), 1u);
    const std::vector<pid_t> only = {static_cast<pid_t>(replaced["pid"].get<int>())};
    // The replaced process may take a while to exit, so the check waits until only the new pid
    // remains.
    EXPECT_TRUE(wait_until([&] { return residents_of(home.path()) == only; }));
}

TEST_F(EnsureResident, TwoRunsAtOnceLeaveOneResident) {
    ProgramResult a, b;
    // Both runs race to start a resident for the same folder.
    std::thread other([&] { b = ensure(true); });
    a = ensure(true);
    other.join();
    const Json first = line_of(a), second = line_of(b);
    EXPECT_EQ(first["pid"], second["pid"]);
    // The count is awaited first, then the remaining process must be the pid both runs reported.
    EXPECT_TRUE(wait_until([&] { return residents_of(home.path()).size() == 1u; }));
    EXPECT_EQ(residents_of(home.path()), std::vector<pid_t>{static_cast<pid_t>(first["pid"].get<int>())});
}

TEST_F(EnsureResident, FailsAtOnceWhenTheDataFolderCannotHoldItsOutput) {
    write_file(home.file("file"), "");
    ProgramRun run;
    run.args = {"ensure-resident", "--exact"};
    run.env = resident_env();
    run.env.emplace_back("QUILLMERE_HOME", home.file("file/data").string());
    const ProgramResult result = run_program(run);
    // With the output unwritable, the run stops with exit code 1, prints the system error on
    // stderr and writes nothing to stdout.
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.err, "Not a directory\n");
    EXPECT_EQ(result.out, "");
}

}  // namespace
