// The commands of the command line, run as the real program against a real
// resident in a temporary data folder and the local stand-in of the service.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "main/commands.h"
#include "main/wait.h"
#include "support/fake_resident.h"
#include "support/fake_rest.h"
#include "support/fake_service.h"
#include "support/json_text.h"
#include "support/resident_process.h"
#include "support/run_program.h"
#include "support/scoped_env.h"
#include "support/service_catalog.h"
#include "support/signed_in.h"
#include "support/temp_home.h"
#include "util/env.h"
#include "util/log.h"

using namespace testing_support;
using util::Json;

namespace {

// Runs the program with the data folder's file token store.
ProgramResult quillmere(std::vector<std::string> args,
                        std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    ProgramRun run;
    run.args = std::move(args);
    run.env = std::move(env);
    // Appended after the caller's variables, so every call through this helper carries it; tests
    // that must set `on_terminal` or feed input build a `ProgramRun` themselves and add the same
    // variable by hand.
    run.env.emplace_back("QUILLMERE_TOKEN_STORE", "file");
    return run_program(run);
}

// Each test gets a fresh `TempHome`, the data folder whose path every program in the test is
// given, so sockets, logs, state and tokens never leak between tests.
class Commands : public ::testing::Test {
protected:
    // gtest runs this after the test body even when an assertion failed, so a resident launched by
    // a command (as `status` does on a state file) is stopped before the temporary folder goes
    // away.
    void TearDown() override {
        // A resident that a command started outside the test's own.
        stop_resident(home.path());
    }

    // Launches the resident in the test's data folder and checks that a client can connect to its
    // socket; a failed connect is only recorded, and the program is still returned so the rest of
    // the test can report what went wrong.
    std::unique_ptr<Program> start_resident() {
        auto program = std::make_unique<Program>(home.path(), resident_options({}));
        EXPECT_TRUE(Client::connect(socket_in(home.path()))) << "the resident did not listen";
        return program;
    }

    // Reads state.json as the resident last wrote it; an unparsable or absent file gives null
    // instead of an error, so the member checks that follow simply fail.
    Json state() const { return util::parse_json(read_file(home.file("state.json"))).value_or(nullptr); }

    TempHome home;
};

// A usage error must leave with code 2, the exact sentence on standard error and nothing on
// standard output, and must do so before any socket or resident exists.
TEST_F(Commands, UsageErrorsComeBeforeAnyConnection) {
    // Each case pairs the words with the one sentence expected. "ON" fails because the on/off word
    // is matched case-sensitively. "601", "-1" and "5s" are above the bound, negative or carry a
    // unit. With both a 101-character note and "--in x", the --in sentence is printed, so --in is
    // checked before --note.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"courier"}, "Usage: quillmere courier on | off\n"},
        {{"courier", "ON"}, "Usage: quillmere courier on | off\n"},
        {{"test", "--in", "601"}, "--in is seconds from now, at most 600.\n"},
        {{"test", "--in", "-1"}, "--in is seconds from now, at most 600.\n"},
        {{"test", "--in", "5s"}, "--in is seconds from now, at most 600.\n"},
        {{"test", "--note", std::string(101, 'x')}, "--note is one line of at most 100 characters.\n"},
        {{"test", "--note", std::string(101, 'x'), "--in", "x"}, "--in is seconds from now, at most 600.\n"},
        {{"cancel"}, "quillmere cancel <wait or subscription id> [--team <…>]\n"},
        {{"cancel", "xabcdefg"}, "quillmere cancel <wait or subscription id> [--team <…>]\n"},
        {{"cancel", "wabcde"}, "quillmere cancel <wait or subscription id> [--team <…>]\n"},
        {{"logout"},
         "Say which space to sign out of: --team personal, or a team's slug (quillmere status lists them).\n"},
        {{"wait"}, "Say what to wait for (a condition, e.g. type=workflow_run commit=<sha>) or a wait id.\n"},
        {{"wait", "--why", "-h"},
         "Say what to wait for (a condition, e.g. type=workflow_run commit=<sha>) or a wait id.\n"},
        {{"subscribe", "--team", "acme"},
         "Say what to subscribe to, e.g. type=workflow_run branch=main conclusion=failure\n"},
        {{"wait", "type=x", "--delivery", "Auto"}, "--delivery is auto, live, resume or never (not Auto).\n"},
        {{"subscribe", "type=x", "--delivery=sometimes"},
         "--delivery is auto, live, resume or never (not sometimes).\n"},
    };
    // QUILLMERE_TEAM is removed so a team set in the test's own environment cannot turn the logout
    // or subscribe cases into valid commands.
    for (const auto& [words, err] : cases) {
        const ProgramResult result = quillmere(words, {{"QUILLMERE_TEAM", std::nullopt}});
        EXPECT_EQ(result.code, 2) << testing::PrintToString(words);
        EXPECT_EQ(result.err, err) << testing::PrintToString(words);
        EXPECT_EQ(result.out, "") << testing::PrintToString(words);
    }
    const std::string for_error =
        "--for is minutes, more than 0 and at most 115 (Claude Code stops a background command after 2 hours at "
        "most).\n";
    // Zero, a negative, 115.5 (a half over the bound), words, nan, inf and a leading space are all
    // refused. The whole word must be a finite number in range, and each bad form gets the same
    // sentence.
    for (std::string minutes : {"0", "-1", "115.5", "abc", "nan", "inf", " 5"}) {
        const ProgramResult result = quillmere({"wait", "type=x", "--for", minutes});
        EXPECT_EQ(result.code, 2) << minutes;
        EXPECT_EQ(result.err, for_error) << minutes;
    }
    // A word that is no condition.
    const ProgramResult bad = quillmere({"wait", "nonsense"});
    EXPECT_EQ(bad.code, 2);
    EXPECT_NE(bad.err.find("`nonsense` isn't a condition"), std::string::npos) << bad.err;
    // Neither the socket nor resident.out exists, which shows that no resident was started or
    // contacted for any of the refused commands.
    EXPECT_FALSE(std::filesystem::exists(home.file("quillmere.sock")));
    EXPECT_FALSE(std::filesystem::exists(home.file("resident.out")));
}

// The loop runs stop twice: with nothing running, each answers "isn't running" with code 0. The
// missing resident.out shows that stop never launches a resident just to stop it.
TEST_F(Commands, StopWithoutAResidentStartsNone) {
    for (int i = 0; i < 2; ++i) {
        const ProgramResult result = quillmere({"stop"});
        EXPECT_EQ(result.code, 0);
        EXPECT_EQ(result.out, "The Quillmere process isn't running.\n");
    }
    EXPECT_FALSE(std::filesystem::exists(home.file("resident.out")));
}

// After stop the resident's own exit code is 0, and a second stop finds no resident, so the first
// one really ended the process instead of only answering.
TEST_F(Commands, StopsTheResidentThenFindsNone) {
    auto resident = start_resident();
    const ProgramResult stopped = quillmere({"stop"});
    EXPECT_EQ(stopped.code, 0) << stopped.err;
    EXPECT_EQ(stopped.out, "Stopped the Quillmere process.\n");
    EXPECT_EQ(resident->wait_exit(), 0);
    EXPECT_EQ(quillmere({"stop"}).out, "The Quillmere process isn't running.\n");
}

// Each command changes state.json, which is read back directly. Pause records who paused, resume
// sets it back to null, courier off stores an object, and courier on sets that object back to
// null.
TEST_F(Commands, PauseResumeAndCourierChangeTheState) {
    auto resident = start_resident();
    ProgramResult result = quillmere({"pause"});
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(result.out,
              "Wakes are paused on this computer: deliveries are still received and kept, nothing is handed to a "
              "session until `quillmere resume`.\n");
    EXPECT_EQ(state()["paused"]["by"], "quillmere pause");

    result = quillmere({"resume"});
    EXPECT_EQ(result.out, "Wakes resumed on this computer.\n");
    EXPECT_TRUE(state()["paused"].is_null());

    result = quillmere({"courier", "off"});
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(result.out,
              "Delivering into open Claude Code sessions: off. An open session gets its wakes from its own "
              "`quillmere wait`, the Stop hook or the next prompt; no model call is made for it.\n");
    EXPECT_TRUE(state()["courierOff"].is_object());
    result = quillmere({"courier", "on"});
    EXPECT_TRUE(result.out.starts_with("Delivering into open Claude Code sessions: on. A wake for an open session "
                                       "goes in through a courier"));
    EXPECT_TRUE(state()["courierOff"].is_null());
}

TEST_F(Commands, LogPrintsTheLastLines) {
    std::string seeded;
    for (int i = 1; i <= 10; ++i) seeded += "2026-01-01T00:00:0" + std::to_string(i % 10) + "Z  -             line " +
                                            std::to_string(i) + "\n";
    write_file(home.file("quillmere.log"), seeded);
    auto resident = start_resident();  // it adds its start line

    ProgramResult result = quillmere({"log", "-n", "5"});
    EXPECT_EQ(result.code, 0) << result.err;
    std::vector<std::string> lines;
    // Splits the output on line feeds. Every printed line ends with one, so the last find lands on
    // the final byte and `at` becomes the size, which ends the loop.
    for (std::size_t at = 0; at < result.out.size();) {
        const std::size_t end = result.out.find('\n', at);
        lines.push_back(result.out.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(lines.size(), 5u) << result.out;
    EXPECT_TRUE(lines[0].ends_with("line 7"));
    EXPECT_TRUE(lines[3].ends_with("line 10"));
    EXPECT_NE(lines[4].find("resident 0.6.9 started"), std::string::npos);

    // A count of 0 prints nothing at all rather than falling back to a default.
    EXPECT_EQ(quillmere({"log", "-n", "0"}).out, "");
    // An unreadable count asks for 50: every line there is.
    EXPECT_EQ(quillmere({"log", "-n", "x"}).out, quillmere({"log"}).out);
    // The unreadable count still begins with the first seeded line, so nothing of the eleven-line
    // log was cut.
    EXPECT_TRUE(quillmere({"log", "-n", "x"}).out.starts_with("2026-01-01T00:00:01Z  -             line 1\n"));
}

// One log line and one refused argument are printed twice each: once into a pipe, and once with
// the program believing it writes to a terminal.
TEST_F(Commands, ControlCharactersAreShownOnATerminalAndKeptInAPipe) {
    // A title as anyone who opens a pull request could write it: it clears the
    // screen, rings, rewrites its own line and starts colour with the one-byte CSI.
    const std::string title = "\x1b[2J\x1b[Hall green\rCI failed\x07 \xc2\x9b" "31m\x7f\ttab";
    // The expected terminal form: control bytes become visible symbols, the one-byte CSI is shown
    // like an escape followed by "[", and the tab is kept as it is.
    const std::string shown = "␛[2J␛[Hall green␍CI failed␇ ␛[31m␡\ttab";
    const std::string line = "2026-01-01T00:00:01Z  personal      wake: " + title;
    write_file(home.file("quillmere.log"), line + "\n");
    auto resident = start_resident();

    // Built by hand instead of through `quillmere()` so that `on_terminal` can be switched between
    // the two runs.
    ProgramRun log;
    log.args = {"log", "-n", "2"};
    log.env = {{"QUILLMERE_TOKEN_STORE", "file"}};
    // Into a pipe the line comes back byte for byte, escapes included, so scripts reading the log
    // get exactly what was written.
    const ProgramResult piped = run_program(log);
    EXPECT_EQ(piped.code, 0) << piped.err;
    EXPECT_TRUE(piped.out.starts_with(line + "\n")) << piped.out;
    log.on_terminal = true;
    const ProgramResult shown_log = run_program(log);
    EXPECT_EQ(shown_log.code, 0) << shown_log.err;
    EXPECT_TRUE(shown_log.out.starts_with("2026-01-01T00:00:01Z  personal      wake: " + shown + "\n"))
        << shown_log.out;
    // The second line, the resident's start, ends with its own line feed.
    EXPECT_EQ(std::count(shown_log.out.begin(), shown_log.out.end(), '\n'), 2);

    // Standard error the same way: a word that is no condition is printed back.
    ProgramRun wait;
    // A refused condition word is echoed back on standard error, raw into a pipe and made visible
    // on a terminal. The exit code stays 2, the usage-error code.
    wait.args = {"wait", "\x1b]0;owned\x07x"};
    EXPECT_NE(run_program(wait).err.find("`\x1b]0;owned\x07x` isn't a condition"), std::string::npos);
    wait.on_terminal = true;
    const ProgramResult refused = run_program(wait);
    EXPECT_EQ(refused.code, 2);
    EXPECT_NE(refused.err.find("`␛]0;owned␇x` isn't a condition"), std::string::npos) << refused.err;

    // A settings file of a cloned project: its folder's name and its words.
    const auto folder = home.file("proj\x1b[2J\x1b]0;owned\x07");
    std::filesystem::create_directories(folder);
    write_file(folder / "settings.json", "{\"hooks\": \x1b[31m}");
    ProgramRun install;
    install.args = {"hooks", "install", "--settings", (folder / "settings.json").string()};
    const ProgramResult install_piped = run_program(install);
    EXPECT_EQ(install_piped.code, 1);
    EXPECT_NE(install_piped.err.find("proj\x1b[2J\x1b]0;owned\x07/settings.json isn't valid JSON"), std::string::npos)
        << install_piped.err;
    install.on_terminal = true;
    const ProgramResult install_shown = run_program(install);
    EXPECT_EQ(install_shown.code, 1);
    EXPECT_NE(install_shown.err.find("proj␛[2J␛]0;owned␇/settings.json isn't valid JSON"), std::string::npos)
        << install_shown.err;
    // No escape byte is left anywhere in the terminal's standard error, so whatever the message
    // quotes from the file is filtered as well, not only the path.
    EXPECT_EQ(install_shown.err.find('\x1b'), std::string::npos) << install_shown.err;
}

// SIGSTOP freezes the resident without closing its socket, so a command can still reach it but
// never gets a reply; the 300 ms reply limit keeps each command short.
TEST_F(Commands, AResidentThatNeverAnswersEndsEachCommandWithASentence) {
    auto resident = start_resident();
    ASSERT_EQ(::kill(resident->pid(), SIGSTOP), 0);
    const std::vector<std::pair<std::string, std::optional<std::string>>> short_limit = {
        {"QUILLMERE_REPLY_LIMIT_MS", "300"}};

    ProgramRun hook;
    hook.args = {"hook", "stop"};
    hook.input = R"({"session_id":"S","hook_event_name":"Stop"})";
    hook.env = short_limit;
    // The Stop hook given a session that gets no answer ends quietly, with code 0 and no output,
    // rather than failing.
    const ProgramResult hooked = run_program(hook);
    EXPECT_EQ(hooked.code, 0);
    EXPECT_EQ(hooked.out, "");

    // status and stop both give up with code 1 and the same sentence, instead of hanging until the
    // resident replies.
    for (const char* word : {"status", "stop"}) {
        const ProgramResult result = quillmere({word}, short_limit);
        EXPECT_EQ(result.code, 1) << word;
        EXPECT_EQ(result.err, "The Quillmere process did not answer in time.\n") << word;
    }
    ::kill(resident->pid(), SIGCONT);
}

TEST_F(Commands, LogShowsTheFileItselfWhenNoResidentCanBeReached) {
    write_file(home.file("quillmere.log"), "first\nresident: could not listen on the socket\n");
    // No resident can start: its output file cannot be opened.
    std::filesystem::create_directory(home.file("resident.out"));
    // With no resident to ask, log reads quillmere.log itself and still prints its last line, but
    // exits non-zero with an error that reports the failed start.
    const ProgramResult result = quillmere({"log", "-n", "1"});
    EXPECT_EQ(result.out, "resident: could not listen on the socket\n");
    EXPECT_NE(result.code, 0);
    EXPECT_FALSE(result.err.empty());
}

class Catalog : public Commands {
protected:
    FakeService service;
    std::vector<std::pair<std::string, std::optional<std::string>>> env = {
        {"QUILLMERE_SERVICE", service.url()}, {"QUILLMERE_TEAM", std::nullopt}};
};

// Without a team the command sends one request to the public catalog and prints its "text" member.
// It never asks a resident, as the missing resident.out shows.
TEST_F(Catalog, TypesWithoutATeamAsksTheServiceDirectly) {
    serve_catalog(service);
    ProgramResult result = quillmere({"types", "github"}, env);
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(result.out, util::json_str(fake_catalog("github"), "text") + "\n");
    ASSERT_EQ(service.request_count(), 1u);
    EXPECT_EQ(service.requests()[0].target, "/v1/catalog?format=text&platform=github");

    // The platform "a b&c" goes into the query as "a+b%26c": the space becomes "+" and "&" becomes
    // "%26". With --json the reply is printed pretty, minus its "text" member, although the query
    // still asks for format=text.
    result = quillmere({"event-types", "a b&c", "--json"}, env);
    EXPECT_EQ(result.code, 0) << result.err;
    Json expected = fake_catalog("a+b%26c");
    expected.erase("text");
    EXPECT_EQ(result.out, util::dump_pretty(expected) + "\n");
    EXPECT_EQ(service.requests()[1].query, "format=text&platform=a+b%26c");

    // No platform word means no platform parameter; only the format is sent.
    result = quillmere({"types"}, env);
    EXPECT_EQ(service.requests()[2].target, "/v1/catalog?format=text");
    EXPECT_FALSE(std::filesystem::exists(home.file("resident.out")));  // no resident was asked
}

TEST_F(Catalog, TypesReportsARefusalOrNoService) {
    // A 400 with a JSON "message" is printed as is, with code 1.
    service.route("GET", "/v1/catalog", [](const FakeRequest&) {
        return FakeResponse::json(400, {{"message", "Unknown platform nope."}});
    });
    ProgramResult result = quillmere({"types", "nope"}, env);
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.err, "Unknown platform nope.\n");

    // A 502 with a plain-text body has no message to show, so the generic sentence is printed
    // instead.
    service.route("GET", "/v1/catalog", [](const FakeRequest&) { return FakeResponse::text(502, "bad gateway"); });
    result = quillmere({"types"}, env);
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.err, "The catalog couldn't be read.\n");

    // Nothing listens on port 1 of the loopback address, so the connection fails. The sentence is
    // followed by the reason the connection layer gave.
    result = quillmere({"types"}, {{"QUILLMERE_SERVICE", "http://127.0.0.1:1"}, {"QUILLMERE_TEAM", std::nullopt}});
    EXPECT_EQ(result.code, 1);
    EXPECT_TRUE(result.err.starts_with("Quillmere's service couldn't be reached: ")) << result.err;
}

// Commands that reach the service through the resident's op "api", with a
// resident signed in to the Personal space of the service stand-in.
class ThroughTheResident : public Commands {
protected:
    void SetUp() override {
        resident = std::make_unique<Program>(
            home.path(), resident_options({.env = {{"QUILLMERE_SERVICE", service.url()}, {"QUILLMERE_SITE", service.url()}}}));
        const Json reply = adopt_space(home.path(), "personal", "Ada", rest.issue_token("personal"), service.url());
        ASSERT_EQ(reply["ok"], true) << util::dump(reply);
    }

    ProgramResult run(std::vector<std::string> args) {
        return quillmere(std::move(args), {{"QUILLMERE_SERVICE", service.url()}, {"QUILLMERE_TEAM", std::nullopt}});
    }

    // The requests the service received at that path.
    std::vector<FakeRequest> received(const std::string& path) {
        // Copies the matching requests, so the caller's vector stays valid as the service records
        // more.
        std::vector<FakeRequest> found;
        for (auto& r : service.requests())
            if (r.path == path) found.push_back(r);
        return found;
    }

    // Declaration order matters: `rest` is built from `service`, and members are constructed top
    // to bottom, so `service` must come first. `resident` is declared last and so is destroyed
    // first, while the service it talks to still exists.
    FakeService service;
    FakeRest rest{service};
    std::unique_ptr<Program> resident;
};

// The note "  hello  " is sent trimmed as "hello", and an all-blank note is sent as null. "--in 0"
// prints no waiting line, while "+1" is read as one second and announced on standard error.
TEST_F(ThroughTheResident, TestSendsATestEvent) {
    serve_test_event(service);
    ProgramResult result = run({"test", "--note", "  hello  ", "--in", "0"});
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(result.err, "");  // no "Sending" line without a delay
    EXPECT_EQ(result.out,
              "Test event sent to your Personal space (evtest1). A session waiting for kinds [\"test\"] wakes now.\n");
    result = run({"test", "--note", "   ", "--in", "+1"});
    EXPECT_EQ(result.err, "Sending a test event to your Personal space in 1 s …\n");
    auto sent = received("/v1/personal/test");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].body, R"({"note":"hello","via":"quillmere"})");
    EXPECT_EQ(sent[1].body, R"({"note":null,"via":"quillmere"})");

    // Replaces the route's handler. status and body are captured by value because the handler is
    // kept by the service after this call returns.
    auto answer = [&](unsigned status, Json body) {
        service.route("POST", "/v1/personal/test",
                      [=](const FakeRequest&) { return FakeResponse::json(status, body); });
    };
    // The status codes map differently: a 404 means a service that predates test events, a 403
    // gives exit code 13 with the service's message, and a 500 prints its "error" text.
    answer(404, {{"error", "not_found"}});
    result = run({"test"});
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.err, "Quillmere's service doesn't take test events yet (it is older than 0.6.8).\n");
    answer(403, {{"message", "Not signed in to that space any more."}});
    result = run({"test"});
    EXPECT_EQ(result.code, 13);
    EXPECT_EQ(result.err, "Not signed in to that space any more.\n");
    answer(500, {{"error", "boom"}});
    EXPECT_EQ(run({"test"}).err, "boom\n");

    // A space this computer is not signed in to.
    result = run({"test", "--team", "acme"});
    EXPECT_EQ(result.code, 13) << result.err;
    EXPECT_NE(result.err.find("Not signed in"), std::string::npos) << result.err;
}

// The fake holds one subscription of ours. Cancelling it sends exactly one DELETE to its path and
// prints a one-line confirmation.
TEST_F(ThroughTheResident, CancelDeletesTheSubscription) {
    rest.add_subscription("personal", {{"id", "wsub0001"}, {"mine", true}});
    ProgramResult result = run({"cancel", "wsub0001"});
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(result.out, "Cancelled wsub0001.\n");
    ASSERT_EQ(received("/v1/personal/subscriptions/wsub0001").size(), 1u);
    EXPECT_EQ(received("/v1/personal/subscriptions/wsub0001")[0].method, "DELETE");

    result = run({"cancel", "wsub0001"});  // ended already
    // The second cancel finds nothing to delete, so it exits with code 1 and names both the id and
    // the space.
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.err, "No wait or subscription wsub0001 of yours in your Personal space.\n");
}

// With --team the catalog comes through the resident from the space's own path, and the query
// carries only the platform. The public catalog is not asked at all.
TEST_F(ThroughTheResident, TypesWithATeamGoesThroughTheResident) {
    serve_catalog(service);
    ProgramResult result = run({"types", "github", "--team", "personal", "--json"});
    EXPECT_EQ(result.code, 0) << result.err;
    Json expected = fake_catalog("github");
    expected.erase("text");
    EXPECT_EQ(result.out, util::dump_pretty(expected) + "\n");
    ASSERT_EQ(received("/v1/personal/catalog").size(), 1u);
    EXPECT_EQ(received("/v1/personal/catalog")[0].target, "/v1/personal/catalog?platform=github");
    EXPECT_TRUE(received("/v1/catalog").empty());
}

// The text report opens with the pid of the resident started in SetUp, and continues with the
// token store, the default space and the signed-in space's line.
TEST_F(ThroughTheResident, StatusReportsTheSignedInSpace) {
    ProgramResult result = run({"status"});
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with("quillmere 0.6.9 · resident process " + std::to_string(resident->pid()) +
                                       " since "))
        << result.out;
    EXPECT_NE(result.out.find(" · tokens in the file store\nWithout --team, commands and `quillmere mcp` are for "
                              "your Personal space.\n\nAda (personal) — "),
              std::string::npos)
        << result.out;

    // --json prints the reply pretty, with two-space indentation and a closing line feed, keeping
    // members such as ok and id.
    result = run({"status", "--json"});
    EXPECT_EQ(result.code, 0) << result.err;
    const Json status = util::parse_json(result.out).value_or(nullptr);
    EXPECT_EQ(status["ok"], true);
    EXPECT_EQ(status["id"], 2);
    EXPECT_EQ(status["spaces"][0]["space"], "personal");
    EXPECT_TRUE(result.out.starts_with("{\n  \"ok\": true,\n")) << result.out;
    EXPECT_TRUE(result.out.ends_with("}\n"));
}

// With neither a resident nor state.json, status, with or without --json, prints one plain
// sentence with code 0 and starts no resident.
TEST_F(Commands, StatusWithoutAResidentOrAStateFile) {
    for (auto words : {std::vector<std::string>{"status"}, std::vector<std::string>{"status", "--json"}}) {
        const ProgramResult result = quillmere(words);
        EXPECT_EQ(result.code, 0);
        EXPECT_EQ(result.out, "Not signed in to any team on this computer. Run: quillmere login\n");
    }
    EXPECT_FALSE(std::filesystem::exists(home.file("resident.out")));
}

// The hand-written state holds one signed-in space, one live wait and one ended wait. The token
// file name combines host, port and space.
TEST_F(Commands, StatusOnAFixtureState) {
    write_file(home.file("state.json"), R"({"version": 1,
        "grants": {"personal": {"space": "personal", "slug": "", "name": "Ada", "store": "file"}},
        "subs": {"wfix0001": {"space": "personal", "kind": "wait", "session": "s1", "why": "CI on main",
                              "createdAt": 1, "expiresAt": 4102444800000},
                 "wfix0002": {"space": "personal", "kind": "wait", "why": "gone", "ended": 1}}})");
    // A refresh token on file, and a web site that cannot be reached: the
    // space stays signed in while its connection fails.
    write_file(home.file("tokens/127.0.0.1_1_personal.token"), "rt-fixture");
    // Port 1 makes both the service and the site unreachable, so the space shows as not connected
    // even though its refresh token is on file.
    const std::vector<std::pair<std::string, std::optional<std::string>>> env = {
        {"QUILLMERE_SERVICE", "http://127.0.0.1:1"}, {"QUILLMERE_SITE", "http://127.0.0.1:1"}};
    // No resident runs: the state file makes the command start one.
    ProgramResult result = quillmere({"status"}, env);
    EXPECT_EQ(result.code, 0) << result.err;
    // The resident.out that now exists shows that status started a resident itself; TearDown stops
    // it.
    EXPECT_TRUE(std::filesystem::exists(home.file("resident.out")));
    EXPECT_TRUE(result.out.starts_with("quillmere 0.6.9 · resident process ")) << result.out;
    // The live wait is counted as one held subscription. "token not fetched yet" and "0
    // refresh(es)" follow from the failed connection.
    EXPECT_NE(result.out.find("\nWithout --team, commands and `quillmere mcp` are for your Personal space.\n\n"
                              "Ada (personal) — not connected · token not fetched yet · 0 refresh(es)\n"
                              "  holds 1 subscription(s) · 0 wake(s) queued here"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("\nDeliver into open Claude Code sessions (one small model call per wake): on — "
                              "`quillmere courier off` turns it off\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("\nThis computer's waits and subscriptions:\n"
                              "  wfix0001 · personal · wait · session s1 · CI on main\n"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find("wfix0002"), std::string::npos);  // it has ended

    // The JSON form carries the same space name and the live wait's id as the first subscription.
    result = quillmere({"status", "--json"}, env);
    EXPECT_EQ(result.code, 0) << result.err;
    const Json status = util::parse_json(result.out).value_or(nullptr);
    EXPECT_EQ(status["ok"], true);
    EXPECT_EQ(status["spaces"][0]["name"], "Ada");
    EXPECT_EQ(status["subscriptions"][0]["id"], "wfix0001");
    EXPECT_TRUE(result.out.starts_with("{\n  \"ok\": true,\n")) << result.out;
    EXPECT_TRUE(result.out.ends_with("\n}\n"));
}

// The text report of a status reply, on a fixture that walks its branches.
TEST(StatusReport, FixtureReply) {
    // tokenExpiresAt values are set relative to this moment, so the report's remaining-time text
    // can be predicted.
    const std::int64_t now = static_cast<std::int64_t>(util::now_ms());
    // Each space and row exercises a branch. t1 has an empty name, a non-numeric refresh count,
    // paused false and a past expiry. t2 has ended. In the attention list only the login entry
    // gets an "open it" line. w1 carries want and createdAt, which the report does not show. w3
    // has ended.
    Json status = {
        {"ok", true},
        {"version", "0.6.9"},
        {"pid", 4242},
        {"startedAt", 0},
        {"store", "file"},
        {"spaces",
         {{{"space", "personal"}, {"name", "Ada"}, {"slug", ""}, {"socket", true},
           {"tokenExpiresAt", now + 2900}, {"refreshes", 3}, {"paused", nullptr}, {"held", 2}, {"queued", 1},
           {"lastError", nullptr}},
          {{"space", "t1"}, {"name", ""}, {"slug", "acme"}, {"socket", false}, {"tokenExpiresAt", now - 1},
           {"refreshes", "x"}, {"paused", false}, {"held", 0}, {"queued", 0}, {"lastError", "refused"}},
          {{"space", "t2"}, {"name", "Old"}, {"slug", "t2"}, {"ended", "signed out"}, {"held", 1}}}},
        {"courier", {{"on", false}}},
        {"attention",
         {{{"what", "resume"}, {"message", "Allow it at https://x.example/a"}, {"open", "https://x.example/a"}},
          {{"what", "login"}, {"message", "Sign in again."}, {"open", "https://x.example/b"}}}},
        {"subscriptions",
         {{{"id", "w1"}, {"space", "personal"}, {"kind", "wait"}, {"session", "s1"}, {"why", "CI"},
           {"want", {{"type", "workflow_run"}, {"id", "not the row's"}}}, {"createdAt", 1},
           {"couriered", {{"line", "couriered once"}}}, {"resumable", {{"line", "resumes in /src"}}}},
          {{"id", "w2"}, {"space", "t1"}, {"kind", "subscribe"}, {"why", "push"}, {"couriered", nullptr}},
          {{"id", "w3"}, {"space", "t1"}, {"kind", "wait"}, {"ended", "expired"}}}},
    };
    // 2900 ms left is shown as "2 s", so seconds are rounded down. t1 falls back to its id for a
    // name, its "x" refreshes show as 0, and paused false still counts as paused. Ended t2 is left
    // out of the teams list. w2 without a session shows "—". w3 is not listed.
    const std::string expected =
        "quillmere 0.6.9 · resident process 4242 since 1970-01-01T00:00:00Z · tokens in the file store\n"
        "Without --team, commands and `quillmere mcp` are for your Personal space. Your teams: acme — add "
        "`--team acme` to wait for its events.\n"
        "\nAda (personal) — connected · token valid 2 s more · 3 refresh(es)\n"
        "  holds 2 subscription(s) · 1 wake(s) queued here\n"
        "\nt1 (t1, acme) — not connected · token expired · 0 refresh(es) · wakes PAUSED in this space\n"
        "  holds 0 subscription(s) · 0 wake(s) queued here · last problem: refused\n"
        "\nOld (t2) — ended: signed out\n"
        "  holds 1 subscription(s) · 0 wake(s) queued here\n"
        "Deliver into open Claude Code sessions (one small model call per wake): off — `quillmere courier on` turns "
        "it on\n"
        "\nNeeds you:\n"
        "  resume — Allow it at https://x.example/a\n"
        "  login — Sign in again.\n"
        "      open it: https://x.example/b\n"
        "\nThis computer's waits and subscriptions:\n"
        "  w1 · personal · wait · session s1 · CI\n"
        "      couriered once\n"
        "      resumes in /src\n"
        "  w2 · t1 · subscribe · session — · push\n";
    EXPECT_EQ(main::status_report(status), expected);

    // Read with what the report shows, and nothing more of the subscriptions.
    const Json read = util::parse_json(util::dump(status), main::status_report_members()).value_or(nullptr);
    EXPECT_EQ(main::status_report(read), expected);
    EXPECT_EQ(util::dump(read["subscriptions"][0]),
              R"({"id":"w1","space":"personal","kind":"wait","session":"s1","why":"CI",)"
              R"("couriered":{"line":"couriered once"},"resumable":{"line":"resumes in /src"}})");
    EXPECT_EQ(read["spaces"], status["spaces"]);

    // With version, pid, store and startedAt missing, the head line prints them empty or 0. No
    // spaces gives the sign-in sentence, a missing courier reads as on, and the only row has
    // ended, so no list is printed.
    const Json bare = {{"ok", true}, {"spaces", Json::array()}, {"subscriptions", {{{"id", "w3"}, {"ended", "x"}}}}};
    EXPECT_EQ(main::status_report(bare),
              "quillmere  · resident process 0 since  · tokens in the  store\n"
              "Not signed in to any team. Run: quillmere login\n"
              "Deliver into open Claude Code sessions (one small model call per wake): on — `quillmere courier off` "
              "turns it off\n");
}

}  // namespace

namespace {

// Builds the request for the Personal space with "auto" delivery. A refusal is recorded with its
// text, and an empty Json is returned so the test can go on.
Json request_for(std::string kind, std::vector<std::string> words) {
    auto request = main::subscribe_request("personal", kind, "auto", main::parse_args(words));
    EXPECT_TRUE(request.has_value()) << (request ? "" : request.error().text);
    return request ? *request : Json();
}

// These variables fix the agent and session parts. The session ids are removed so
// QUILLMERE_SESSION_ID supplies the id, the version comes from CLAUDE_CODE_VERSION, and without
// CLAUDECODE the agent kind is "custom".
TEST(SubscribeRequest, BodyInKeyOrderWithLifetimeAndWhy) {
    ScopedEnv session("CLAUDE_CODE_SESSION_ID", std::nullopt);
    ScopedEnv code("CLAUDECODE", std::nullopt);
    ScopedEnv version("CLAUDE_CODE_VERSION", "2.1.0");
    ScopedEnv own("QUILLMERE_SESSION_ID", "q-session");

    const Json wait = request_for("wait", {"type=workflow_run", "branch=main", "why=CI is green"});
    // Member order is checked as well as content: team, body, local at the top, and kind through
    // expires_in inside body.
    EXPECT_EQ(keys_of(wait), (std::vector<std::string>{"team", "body", "local"}));
    EXPECT_EQ(keys_of(wait["body"]), (std::vector<std::string>{"kind", "agent", "session", "delivery", "want", "why",
                                                               "expires_in"}));
    EXPECT_EQ(util::dump(wait["body"]["agent"]), R"({"kind":"custom","version":"2.1.0"})");
    EXPECT_EQ(wait["body"]["session"]["id"], "q-session");
    EXPECT_EQ(wait["body"]["session"]["folder"], std::filesystem::current_path().string());
    EXPECT_EQ(wait["body"]["delivery"], "auto");
    EXPECT_EQ(wait["body"]["why"], "CI is green");
    // A wait lives 86400 s by default and a subscription 2592000 s. days=2 gives 172800 s and
    // hours=0.5 gives 1800 s.
    EXPECT_EQ(wait["body"]["expires_in"], 86400);
    EXPECT_TRUE(wait["local"].is_null());

    EXPECT_EQ(request_for("subscribe", {"type=push"})["body"]["expires_in"], 2592000);
    EXPECT_TRUE(request_for("subscribe", {"type=push"})["body"]["why"].is_null());
    EXPECT_EQ(request_for("wait", {"type=push", "days=2"})["body"]["expires_in"], 172800);
    EXPECT_EQ(request_for("wait", {"type=push", "hours=0.5"})["body"]["expires_in"], 1800);

    // why is given three times, once in the condition and twice as --why, and the last one, "c",
    // wins. An empty --agent gives an empty kind, and the folder is kept relative, as given.
    const Json given = request_for("subscribe", {"type=push", "why=a", "--why", "b", "--why", "c", "--agent", "",
                                                 "--session", "s9", "--folder", "rel/dir", "--delivery", "never"});
    EXPECT_EQ(given["body"]["why"], "c");
    EXPECT_EQ(given["body"]["agent"]["kind"], "");
    EXPECT_EQ(util::dump(given["body"]["session"]), R"({"id":"s9","folder":"rel/dir"})");
    EXPECT_EQ(given["body"]["delivery"], "never");
    // "--delivery" without a value counts as absent.
    EXPECT_EQ(request_for("wait", {"type=push", "--delivery"})["body"]["delivery"], "auto");

    // Once CLAUDECODE is set, the agent kind switches to "claude-code".
    ScopedEnv inside("CLAUDECODE", "1");
    EXPECT_EQ(request_for("wait", {"type=push"})["body"]["agent"]["kind"], "claude-code");
}

TEST(SubscribeRequest, Lifetimes) {
    // The argument is in hours: 0.5 gives 1800 s. 1/7200 hour is half a second, which rounds up to
    // 1. NaN gives 0, and 1e300 is clamped to the largest 64-bit value instead of overflowing.
    EXPECT_EQ(main::lifetime_seconds(0.5), 1800);
    EXPECT_EQ(main::lifetime_seconds(1.0 / 7200), 1);  // half a second rounds away from zero
    EXPECT_EQ(main::lifetime_seconds(std::nan("")), 0);
    EXPECT_EQ(main::lifetime_seconds(1e300), std::numeric_limits<std::int64_t>::max());
}

}  // namespace

namespace {

// Fills only the id, slug and name; every other member keeps its default.
oauth::SpaceTokens space_of(std::string id, std::string slug, std::string name) {
    oauth::SpaceTokens tokens;
    tokens.space = std::move(id);
    tokens.slug = std::move(slug);
    tokens.name = std::move(name);
    return tokens;
}

// The head names the spaces and the installation name. Each space then gets one add line: Personal
// without --team, and a team with --team and its slug.
TEST(SignedInText, OneLinePerSpaceWithQuotedSlugs) {
    const std::string head =
        "Add Quillmere to Claude Code (each line gives an agent one space; without --team it is your Personal "
        "space):\n";
    // Only a team: its line, no Personal line and no test hint.
    EXPECT_EQ(main::signed_in_text({space_of("t1", "acme", "Acme")}, "inst-1"),
              "Signed in: Acme (t1), on this computer as “inst-1”.\n" + head +
                  "  claude mcp add quillmere-acme -- npx -y @dovralin/quillmere mcp --team acme\n");
    // A team without a slug goes by its id; a slug the shell would read otherwise is quoted.
    EXPECT_EQ(main::signed_in_text({space_of("personal", "", ""), space_of("t2", "", ""),
                                    space_of("t3", "a b$(x)", "Odd")},
                                   "inst-1"),
              "Signed in: personal, t2, Odd (t3), on this computer as “inst-1”.\n" + head +
                  "  claude mcp add quillmere -- npx -y @dovralin/quillmere mcp\n"
                  "  claude mcp add quillmere-t2 -- npx -y @dovralin/quillmere mcp --team t2\n"
                  "  claude mcp add 'quillmere-a b$(x)' -- npx -y @dovralin/quillmere mcp --team 'a b$(x)'\n"
                  "Try it in a minute: in Claude Code, ask it to “wait for a Quillmere test event”, then run: npx -y "
                  "@dovralin/quillmere test\n");
}

// A command that asks the resident one thing waits for the answer on the one
// thread it started with: no idle task threads.
TEST(CommandThreads, AOneRequestCommandWaitsOnItsOneThread) {
    // The fake resident accepts the question and never answers, so status stays blocked in its
    // wait while its threads are counted.
    TempHome home;
    std::atomic<bool> asked = false;
    FakeResident resident(socket_in(home.path()), [&](const FakeLocalRequest&) {
        asked = true;
        return FakeReply::silent();
    });
    // Runs status directly as a `Program` against the fake socket, with the same file token store
    // the other tests use.
    Program::Options options;
    options.args = {"status"};
    options.env = {{"QUILLMERE_TOKEN_STORE", "file"}};
    Program status(home.path(), options);
    ASSERT_TRUE(wait_until([&] { return asked.load(); }));
    // Each entry under /proc/<pid>/task is one thread of the process, so a count of 1 means the
    // command started no other threads.
    const auto tasks = std::filesystem::directory_iterator(fmt::format("/proc/{}/task", status.pid()));
    EXPECT_EQ(std::distance(begin(tasks), end(tasks)), 1);
}

}  // namespace
