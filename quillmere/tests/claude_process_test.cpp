// What the resident gives a `claude` child (its environment and command
// lines), the stand-in `claude` that takes them as Claude Code does, and
// runs that wait on threads of their own.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include "resident/local/claude_paths.h"
#include "resume/claude_args.h"
#include "resume/claude_env.h"
#include "resume/claude_program.h"
#include "resume/own_thread.h"
#include "resume/readers.h"
#include "resume/runner.h"
#include "resume/transcripts.h"
#include "support/fake_claude.h"
#include "support/json_text.h"
#include "support/run_program.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "util/blocking.h"
#include "util/json.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::FakeClaude;
using testing_support::ScopedEnv;
using testing_support::parse;
using util::Json;

namespace {

const fs::path kFake = FakeClaude::program();

// Collects only the names of an environment list, keeping their order, so a test can compare the
// order of variables without caring about their values.
std::vector<std::string> names_of(const resume::EnvList& env) {
    std::vector<std::string> names;
    for (const auto& [name, value] : env) names.push_back(name);
    return names;
}

// Returns the value of the first entry whose name equals `name` exactly, or nullopt when none
// does; any later entry with the same name is never reached.
std::optional<std::string> value_in(const resume::EnvList& env, std::string_view name) {
    for (const auto& [key, value] : env)
        if (key == name) return value;
    return std::nullopt;
}

resume::Command fake_command(std::vector<std::string> args, fs::path folder = "/") {
    return {kFake, std::move(args), std::move(folder), resume::claude_env(std::nullopt, std::nullopt, kFake)};
}

// A run that fails to start or finish marks the test failed with its error text, and a default
// ChildOutput is returned so the caller's own checks still run and report.
resume::ChildOutput run_fake(const resume::Command& command, std::chrono::milliseconds limit = 60s) {
    auto output = resume::run_bounded(command, limit);
    EXPECT_TRUE(output.has_value()) << output.error();
    return output.value_or(resume::ChildOutput{});
}

// Splits newline-separated output into parsed JSON values, one per line. A trailing newline leaves
// `at` equal to the size, so no empty entry is parsed; text without a final newline still yields
// its last line. For example, "a\nb\n" gives two values.
std::vector<Json> lines_of(const std::string& text) {
    std::vector<Json> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find('\n', at);
        // When no newline remains, `end` is npos, so `end - at` wraps to a huge count and substr
        // takes the rest of the text.
        lines.push_back(parse(text.substr(at, end - at)));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return lines;
}

resume::TurnArgs turn(std::string prompt) {
    resume::TurnArgs args;
    args.session = resume::TurnArgs::Session::New;
    args.session_id = "0b7c5d0e-1f2a-4b3c-8d4e-5f6a7b8c9d0e";
    args.prompt = std::move(prompt);
    return args;
}

}  // namespace

// ---------------------------------------------------------------- environment

TEST(ClaudeEnv, ARealRunGetsTheCleanedEnvironmentInOrder) {
    FakeClaude fake;
    // These variables are set in this process for the test's scope: one ordinary name to keep,
    // several that claude_env must drop, and a lowercase name that must survive because matching
    // is by exact name.
    ScopedEnv a("QM_TEST_FIRST", "1");
    ScopedEnv b("CLAUDECODE", "1");
    ScopedEnv c("CLAUDE_CODE_SESSION_ID", "abc");
    ScopedEnv d("CLAUDE_PID", "12");
    ScopedEnv e("CLAUDE_EFFORT", "high");
    ScopedEnv f("CLAUDE_CONFIG_DIR", "/elsewhere");
    ScopedEnv g("QUILLMERE_RESUME_TURN", "0");
    ScopedEnv h("claudecode", "lower case is another name");

    // Runs both without and with a config folder, since CLAUDE_CONFIG_DIR appears in the child
    // only when one is given.
    for (const bool with_config : {false, true}) {
        const std::optional<fs::path> config = with_config ? std::optional<fs::path>("/cfg") : std::nullopt;
        resume::Command command{kFake, resume::version_args(), "/",
                                resume::claude_env(config, "/usr/bin:/bin", kFake)};
        const auto output = run_fake(command);
        EXPECT_EQ(output.stdout, "2.1.348 (Claude Code)\n");
        const Json call = fake.calls().back();
        EXPECT_EQ(call["claudeVars"], Json::array());
        EXPECT_EQ(call["CLAUDE_CONFIG_DIR"], with_config ? Json("/cfg") : Json());
        // The child's PATH is the program's folder followed by the given search path.
        EXPECT_EQ(call["PATH"], fmt::format("{}:/usr/bin:/bin", kFake.parent_path().string()));
        // The child sees "1" even though this process has the variable set to "0".
        EXPECT_EQ(call["QUILLMERE_RESUME_TURN"], "1");
        // The kept variables in the order of this process's environment, then ours.
        std::vector<std::string> expected = names_of(resume::child_env());
        if (with_config) expected.push_back("CLAUDE_CONFIG_DIR");
        expected.push_back("PATH");
        expected.push_back("QUILLMERE_RESUME_TURN");
        EXPECT_EQ(call["envNames"], Json(expected));
        // The lowercase name is still among the kept ones, since only the exact uppercase name is
        // dropped.
        EXPECT_NE(std::ranges::find(expected, "claudecode"), expected.end());
    }
}

// Each case gives the search path handed to claude_env, this process's own PATH, the program's
// path, and the PATH the child should end up with.
TEST(ClaudeEnv, PutsTheProgramsFolderFirstUnlessItIsAnEntry) {
    struct Case {
        std::optional<std::string> search;
        std::optional<std::string> process_path;
        const char* program;
        const char* path;
    };
    // Traced: /opt/homebrew/bin is put before "/usr/bin:/bin"; in the second case it is already an
    // entry, so the search path stays as it is; in the third the entry has a trailing slash, which
    // does not count as the same entry, so the folder is added again. With no search path, this
    // process's PATH is used. With neither, or with one that is not valid UTF-8, a default list
    // follows the folder, and /usr/bin is not added twice. A bare name with an empty search path
    // gives an empty PATH.
    const Case cases[] = {
        {"/usr/bin:/bin", "/p", "/opt/homebrew/bin/claude", "/opt/homebrew/bin:/usr/bin:/bin"},
        {"/usr/bin:/opt/homebrew/bin", "/p", "/opt/homebrew/bin/claude", "/usr/bin:/opt/homebrew/bin"},
        {"/usr/bin:/opt/homebrew/bin/", "/p", "/opt/homebrew/bin/claude", "/opt/homebrew/bin:/usr/bin:/opt/homebrew/bin/"},
        {std::nullopt, "/p:/q", "/q/claude", "/p:/q"},
        {std::nullopt, std::nullopt, "/x/claude", "/x:/usr/bin:/bin:/usr/sbin:/sbin"},
        {std::nullopt, "bad \xFF", "/usr/bin/claude", "/usr/bin:/bin:/usr/sbin:/sbin"},
        {"", "/p", "claude", ""},
    };
    for (const auto& c : cases) {
        ScopedEnv path("PATH", c.process_path);
        // Turns the owned optional string into an optional view; the view points into `c`, which
        // outlives the call.
        const auto search = c.search ? std::optional<std::string_view>(*c.search) : std::nullopt;
        EXPECT_EQ(value_in(resume::claude_env(std::nullopt, search, c.program), "PATH"), c.path) << c.program;
    }
}

TEST(ClaudeEnv, AProgramFoundOffTheSearchPathComesFirst) {
    testing_support::TempHome home;
    const fs::path remembered = home.file("bin/claude");
    fs::create_directories(remembered.parent_path());
    fs::copy_file(kFake, remembered);
    // Fixes both settings for this test, so how the machine running it is set up cannot change
    // which program is found.
    ScopedEnv search_off("QUILLMERE_CLAUDE_SEARCH", "0");
    ScopedEnv chosen("QUILLMERE_CLAUDE", std::nullopt);

    // With only /usr/bin to search, the remembered copy is returned, and its folder then leads the
    // child's PATH.
    const auto off_path = resume::find_claude("/usr/bin", remembered);
    ASSERT_EQ(off_path, remembered);
    EXPECT_EQ(value_in(resume::claude_env(std::nullopt, "/usr/bin", *off_path), "PATH"),
              fmt::format("{}:/usr/bin", remembered.parent_path().string()));

    const std::string search = fmt::format("/usr/bin:{}", remembered.parent_path().string());
    // Once the copy's folder is on the search path, find_claude locates it with no remembered
    // path, and PATH stays exactly the search path because the folder is already an entry.
    const auto on_path = resume::find_claude(search, std::nullopt);
    ASSERT_TRUE(on_path.has_value());
    EXPECT_EQ(value_in(resume::claude_env(std::nullopt, search, *on_path), "PATH"), search);
}

// path_var returns the given path, or else this process's PATH. claude_path_text returns a given
// program path as it is, or else the claude found in the search path, and nullopt when none of its
// folders holds one.
TEST(ClaudeEnv, ATriggersPathsAreTheGivenOnesElseThisProcesssOwn) {
    testing_support::TempHome home;
    const fs::path folder = home.file("bin");
    fs::create_directories(folder);
    fs::copy_file(kFake, folder / "claude");
    ScopedEnv chosen("QUILLMERE_CLAUDE", std::nullopt);
    ScopedEnv search_off("QUILLMERE_CLAUDE_SEARCH", "0");
    ScopedEnv path("PATH", folder.string());

    EXPECT_EQ(resident::path_var("/given"), "/given");
    EXPECT_EQ(resident::path_var(std::nullopt), folder.string());
    EXPECT_EQ(resident::claude_path_text("/given/claude", std::nullopt), "/given/claude");
    EXPECT_EQ(resident::claude_path_text(std::nullopt, folder.string()), (folder / "claude").string());
    EXPECT_EQ(resident::claude_path_text(std::nullopt, "/nowhere"), std::nullopt);
    {
        // A PATH that is not valid UTF-8 counts as no PATH at all.
        ScopedEnv unreadable("PATH", "bad \xFF");
        EXPECT_EQ(resident::path_var(std::nullopt), std::nullopt);
    }
}

TEST(ClaudeEnv, KeepsVariablesByTheirExactNames) {
    // Names in the dropped list are removed from the child's environment. The kept list shows that
    // names differing only by case, or by a longer tail such as CLAUDE_CONFIG_DIRS or
    // CLAUDE_CODEX, still pass through.
    for (const char* dropped : {"CLAUDE_CODE_SESSION_ID", "CLAUDE_CODE_", "CLAUDECODE", "CLAUDE_PID", "CLAUDE_EFFORT",
                                "CLAUDE_CONFIG_DIR", "PATH", "QUILLMERE_RESUME_TURN"})
        EXPECT_FALSE(resume::keep_env_var(dropped)) << dropped;
    for (const char* kept : {"claude_code_x", "CLAUDE_CODEX", "CLAUDE", "Path", "HOME", "QUILLMERE_HOME",
                             "FAKE_CLAUDE_DIR", "CLAUDE_CONFIG_DIRS"})
        EXPECT_TRUE(resume::keep_env_var(kept)) << kept;
}

TEST(ClaudeEnv, RecognisesLoginErrorsInAnyCase) {
    struct Case {
        const char* text;
        bool login;
    };
    // The whole phrase must appear, in any case: "the token expired" without OAuth and "invalid
    // key" without API are not login errors, and neither is empty text. The third case uses the
    // Kelvin sign, which folds to lowercase k, so matching covers Unicode case folding and not
    // only ASCII.
    const Case cases[] = {
        {"Error: INVALID API KEY · Fix external API key", true},
        {"OAuth Token Has Expired", true},
        {"oauth to\u212Aen expired", true},
        {"Not logged in · Please run /login", true},
        {"API Error: 401 {\"type\":\"authentication_failed\"}", true},
        {"the OAuth token has been revoked", true},
        {"the token expired", false},
        {"invalid key", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(resume::is_login_error(c.text), c.login) << c.text;
}

// ---------------------------------------------------------------- command lines

TEST(ClaudeArgs, BuildsEachCommandLine) {
    auto resumed = turn("the wake");
    // A resumed turn carries --resume and the id where a new turn carries --session-id; the prompt
    // always comes last, after "--".
    resumed.session = resume::TurnArgs::Session::Resume;
    resumed.session_id = "s-1";
    resumed.mode = resume::PermissionMode::Value::BypassPermissions;
    EXPECT_EQ(resume::turn_args(resumed),
              (std::vector<std::string>{"-p", "--resume", "s-1", "--permission-mode", "bypassPermissions",
                                        "--permission-prompts", "none", "--output-format", "stream-json",
                                        "--verbose", "--", "the wake"}));
    auto fresh = turn("task");
    fresh.mode = resume::PermissionMode::Value::Plan;
    fresh.model = "haiku";
    // --model appears just before the separator, and only when a model is set.
    EXPECT_EQ(resume::turn_args(fresh),
              (std::vector<std::string>{"-p", "--session-id", fresh.session_id, "--permission-mode", "plan",
                                        "--permission-prompts", "none", "--output-format", "stream-json",
                                        "--verbose", "--model", "haiku", "--", "task"}));
    // The courier's command line is fixed apart from its permission mode: the haiku model, one
    // turn, no saved session, and SendMessage as its only tool.
    EXPECT_EQ(resume::courier_args(resume::PermissionMode::Value::Default),
              (std::vector<std::string>{"-p", "--input-format", "stream-json", "--output-format", "stream-json",
                                        "--verbose", "--model", "haiku", "--permission-mode", "default", "--name",
                                        "quillmere", "--no-session-persistence", "--max-turns", "1", "--safe-mode",
                                        "--tools", "SendMessage", "--allowedTools", "SendMessage"}));
    EXPECT_EQ(resume::version_args(), (std::vector<std::string>{"--version"}));
    EXPECT_EQ(resume::agents_args(), (std::vector<std::string>{"agents", "--json"}));
}

TEST(ClaudeArgs, APromptThatLooksLikeAnOptionRunsOnlyAfterTheSeparator) {
    FakeClaude fake;
    auto args = resume::turn_args(turn("- a list item"));
    const auto output = run_fake(fake_command(args));
    EXPECT_EQ(output.exit_code, 0) << output.stderr;
    const auto lines = lines_of(output.stdout);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines.front()["subtype"], "init");
    EXPECT_EQ(lines.back()["subtype"], "success");

    // Without the separator the same prompt is refused as an unknown option, with exit code 1 and
    // nothing on standard output.
    std::erase(args, "--");
    const auto refused = run_fake(fake_command(args));
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.stdout, "");
    EXPECT_EQ(refused.stderr, "error: unknown option '- a list item'\n");
}

TEST(Transcripts, ASessionIdThatLooksLikeAnOptionHasNoTranscript) {
    testing_support::TempHome home;
    // Both files exist, so the difference below comes from the id alone: an id that begins with
    // "-" finds no transcript, while one that ends with "-" is found.
    testing_support::write_file(home.file("projects/p/-x.jsonl"), "{}\n");
    testing_support::write_file(home.file("projects/p/x-.jsonl"), "{}\n");
    EXPECT_EQ(resume::find_transcript(home.path(), "-x"), std::nullopt);
    EXPECT_EQ(resume::find_transcript(home.path(), "x-"), home.file("projects/p/x-.jsonl"));
}

// ---------------------------------------------------------------- the stand-in

TEST(FakeClaude, RefusesCommandLinesAsClaudeCodeDoes) {
    FakeClaude fake;
    fake.set_scenario(parse(R"({"refuseBypass": true, "sessions": {"known": {"result": "resumed"}}})"));
    const std::vector<std::string> turn_tail{"--output-format", "stream-json", "--verbose", "--", "hi"};
    // Appends the options a turn needs and a prompt after "--", so only the head of each case
    // varies.
    auto with_tail = [&](std::vector<std::string> head) {
        head.insert(head.end(), turn_tail.begin(), turn_tail.end());
        return head;
    };
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;      // standard error
        std::string out_has;  // a piece of standard output ("" for none at all)
    };
    // Each refusal exits 1 with Claude Code's error text and no output. An unknown session is the
    // exception: it still writes an error result line to standard output.
    const Case cases[] = {
        {{"--version"}, 0, "", "2.1.348 (Claude Code)\n"},
        {{"-p", "--bogus", "x"}, 1, "error: unknown option '--bogus'\n", ""},
        {{"-p", "--model"}, 1, "error: option '--model <model>' argument missing\n", ""},
        {{"-p", "--permission-mode", "ask", "x"},
         1,
         "error: option '--permission-mode <mode>' argument 'ask' is invalid. Allowed choices are acceptEdits, auto, "
         "bypassPermissions, manual, dontAsk, plan.\n",
         ""},
        {{"-p", "--output-format", "stream-json", "x"},
         1,
         "Error: When using --print, --output-format=stream-json requires --verbose\n",
         ""},
        {with_tail({"-p", "--resume", "unknown"}),
         1,
         "No conversation found with session ID: unknown\n",
         R"({"type":"result","subtype":"error_during_execution","is_error":true,"result":null})"},
        {with_tail({"-p", "--resume", "known", "--permission-mode", "default"}), 0, "", R"("result":"resumed")"},
        {with_tail({"-p", "--session-id", "n", "--permission-mode", "bypassPermissions"}),
         1,
         "--dangerously-skip-permissions cannot be used with root/sudo privileges for security reasons\n",
         ""},
    };
    for (const auto& c : cases) {
        const auto output = run_fake(fake_command(c.args));
        // Joins the arguments with spaces to name the failing case.
        const std::string what = fmt::format("{}", fmt::join(c.args, " "));
        EXPECT_EQ(output.exit_code, c.code) << what;
        EXPECT_EQ(output.stderr, c.err) << what;
        if (c.out_has.empty()) {
            EXPECT_EQ(output.stdout, "") << what;
        } else {
            EXPECT_NE(output.stdout.find(c.out_has), std::string::npos) << what << "\n" << output.stdout;
        }
    }
}

TEST(FakeClaude, ScriptsATurnAndLogsTheCall) {
    FakeClaude fake;
    testing_support::TempHome home;
    const fs::path transcript = home.file("t.jsonl");
    // The script writes an assistant line, a line on standard error and text appended to a file,
    // then ends with the given result. The denied tool appears both as its own system line and in
    // the result's permission_denials.
    fake.set_scenario(Json{{"turn",
                            {{"steps", Json::array({Json{{"out", {{"type", "assistant"}}}},
                                                    Json{{"err", "warned\n"}},
                                                    Json{{"append", {{"file", transcript.string()}, {"text", "marker"}}}}})},
                             {"denied", Json::array({"Bash"})},
                             {"result", "all done"},
                             {"exit", 0}}}});
    const auto output = run_fake(fake_command(resume::turn_args(turn("go")), home.path()));
    EXPECT_EQ(output.exit_code, 0);
    EXPECT_EQ(output.stderr, "warned\n");
    const auto lines = lines_of(output.stdout);
    // The four lines are the init line, the scripted assistant line, the denial and the result.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0]["cwd"], home.str());
    EXPECT_EQ(lines[0]["permissionMode"], "default");
    EXPECT_EQ(lines[1]["type"], "assistant");
    EXPECT_EQ(lines[2], parse(R"({"type":"system","subtype":"permission_denied","tool_name":"Bash"})"));
    EXPECT_EQ(lines[3]["result"], "all done");
    EXPECT_EQ(lines[3]["permission_denials"][0]["tool_name"], "Bash");
    // The appended text gains a trailing newline in the file.
    EXPECT_EQ(testing_support::read_file(transcript), "marker\n");

    const Json call = fake.calls().back();
    EXPECT_EQ(call["argv"][0], kFake.string());
    EXPECT_EQ(call["cwd"], home.str());
    // A group of its own, started by this process.
    EXPECT_EQ(call["pgid"], call["pid"]);
    EXPECT_EQ(call["ppid"], ::getpid());
}

TEST(FakeClaude, EndsAsItsScriptSays) {
    FakeClaude fake;
    struct Case {
        const char* what;
        const char* turn;
        std::chrono::milliseconds limit;
        std::optional<int> code;
        bool timed_out;
        resume::GroupEnd group_end;
    };
    // A grandchild that keeps the output open after the child exits makes run_bounded terminate
    // the group, yet the child's own exit code 0 is still reported. A hang past the limit reports
    // no code and a timeout; one that ignores SIGTERM has to be killed.
    const Case cases[] = {
        {"an exit code", R"({"steps": [{"exit": 4}]})", 60s, 4, false, resume::GroupEnd::NothingLeft},
        {"a signal", R"({"steps": [{"signal": 9}]})", 60s, std::nullopt, false, resume::GroupEnd::NothingLeft},
        {"a grandchild holding the output", R"({"steps": [{"grandchild": {"holdMs": 60000}}]})", 60s, 0, false,
         resume::GroupEnd::Terminated},
        {"never ending", R"({"steps": [{"hang": true}]})", 100ms, std::nullopt, true, resume::GroupEnd::Terminated},
        // Time enough to turn SIGTERM away before the deadline, even on a busy machine.
        {"never ending, deaf to SIGTERM", R"({"steps": [{"ignoreTerm": true}, {"hang": true}]})", 1s, std::nullopt,
         true, resume::GroupEnd::Killed},
    };
    for (const auto& c : cases) {
        // Each case replaces the scenario, so a single fake serves them all.
        fake.set_scenario(Json{{"turn", parse(c.turn)}});
        const auto output = run_fake(fake_command(resume::turn_args(turn("x"))), c.limit);
        EXPECT_EQ(output.exit_code, c.code) << c.what;
        EXPECT_EQ(output.timed_out, c.timed_out) << c.what;
        EXPECT_EQ(output.group_end, c.group_end) << c.what;
    }
    // Bytes that are not UTF-8 leave no standard output at all.
    fake.set_scenario(parse(R"({"turn": {"steps": [{"rawHex": "c328"}]}})"));
    EXPECT_EQ(run_fake(fake_command(resume::turn_args(turn("x")))).stdout, "");
}

TEST(FakeClaude, ListsItsOwnConfigurationsSessionsAndItsRunningTurns) {
    FakeClaude fake;
    testing_support::TempHome home;
    const fs::path project = home.file("proj");
    fs::create_directories(project);
    const fs::path fifo = home.file("hold");
    // A named pipe the scripted turn waits on, so the turn stays running while the listing is
    // checked.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fake.set_scenario(Json{
        {"agents", parse(R"([{"pid": 1, "cwd": "/a", "kind": "interactive", "startedAt": 1, "sessionId": "mine",
                               "name": "a-01", "status": "idle"},
                              {"pid": 2, "sessionId": "theirs", "configDir": "/other"}])")},
        {"turn", {{"steps", Json::array({Json{{"waitFifo", fifo.string()}}})}}}});

    // The turn reads the pipe until we let go of it.
    util::Descriptor hold(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
    // Written by the thread and read only after join, so no lock is needed.
    std::optional<util::Result<resume::ChildOutput>> turn_output;
    std::thread turn_run([&] {
        turn_output = resume::run_bounded(fake_command(resume::turn_args(turn("x")), project), 60s);
    });

    Json listing;
    // Polls for up to 30 s until the running turn joins the configured agent in the listing, since
    // the turn needs time to start.
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
        listing = parse(run_fake(fake_command(resume::agents_args())).stdout);
        if (listing.size() == 2) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(listing.size(), 2u) << listing;
    EXPECT_EQ(listing[0]["sessionId"], "mine");
    // A running turn is listed with the same fields as a full configured entry, in this order.
    EXPECT_EQ(testing_support::keys_of(listing[1]),
              (std::vector<std::string>{"pid", "cwd", "kind", "startedAt", "sessionId", "name", "status"}));
    EXPECT_EQ(listing[1]["sessionId"], turn("x").session_id);
    EXPECT_EQ(listing[1]["status"], "busy");
    EXPECT_EQ(listing[1]["cwd"], project.string());
    // The listed name is the project folder's name followed by a dash and a suffix.
    EXPECT_TRUE(listing[1]["name"].get<std::string>().starts_with("proj-"));

    // Only the sessions of its own configuration folder.
    resume::Command other = fake_command(resume::agents_args());
    other.env = resume::claude_env(fs::path("/other"), std::nullopt, kFake);
    // With /other as the config folder, only the agent configured there is listed, and without its
    // configDir key.
    EXPECT_EQ(parse(run_fake(other).stdout), parse(R"([{"pid": 2, "sessionId": "theirs"}])"));

    // Closing the last writer lets the pipe reach end of file, so the turn finishes with code 0
    // and drops out of the listing, leaving only the configured agent.
    hold.reset();
    turn_run.join();
    ASSERT_TRUE(turn_output && turn_output->has_value());
    EXPECT_EQ((*turn_output)->exit_code, 0);
    EXPECT_EQ(parse(run_fake(fake_command(resume::agents_args())).stdout).size(), 1u);
}

TEST(FakeClaude, CarriesACouriersMessageAndHoldsItsNoticeWhileInputIsOpen) {
    FakeClaude fake;
    testing_support::TempHome home;
    const fs::path transcript = home.file("session.jsonl");
    // One idle session named proj-07 receives the message; the courier's script gives the notice
    // text and the transcript the message lands in.
    fake.set_scenario(Json{
        {"agents", parse(R"([{"pid": 1, "sessionId": "s", "name": "proj-07", "status": "idle"}])")},
        {"courier",
         {{"informational", "Cross-session message held by the receiving session (recipient: @proj-07)."},
          {"transcript", {{"file", transcript.string()}}}}}});
    const std::string message = "A wake (delivery d-1)\nsecond line";
    const std::string prompt = fmt::format(
        "You are Quillmere's courier. Your only job: call the SendMessage tool once, with `to` set to \"proj-07\" and "
        "`message` set to the text between the two marker lines below.\n<<<QUILLMERE MESSAGE START>>>\n{}\n"
        "<<<QUILLMERE MESSAGE END>>>",
        message);
    // The prompt goes in as a single stream-json user message: one JSON line ending in a newline.
    const std::string input =
        util::dump(Json{{"type", "user"}, {"message", {{"role", "user"}, {"content", prompt}}}}) + "\n";

    // The last field asks for the child's standard input, which the test then writes through
    // child->input.
    resume::Command command{kFake, resume::courier_args(resume::PermissionMode::Value::Default), home.path(),
                            resume::claude_env(std::nullopt, std::nullopt, kFake), true};
    auto child = resume::start_child(command);
    ASSERT_TRUE(child.has_value()) << child.error();
    ASSERT_EQ(::write(child->input.get(), input.data(), input.size()), static_cast<ssize_t>(input.size()));
    // read_lines runs on its own thread and moves each line of the child's output into the
    // channel; the test takes them with a 30 s wait for each.
    auto [sender, receiver] = resume::line_channel();
    std::thread reader(resume::read_lines, std::move(child->output), std::move(sender), nullptr);

    std::vector<Json> lines;
    std::string line;
    // Stops after five lines or at the first wait that yields none, so a stalled child fails the
    // size check instead of hanging the test.
    while (lines.size() < 5 && receiver.next(line, 30s) == resume::LineReceiver::Next::Line)
        lines.push_back(parse(line));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0]["tools"], Json::array({"SendMessage"}));
    EXPECT_EQ(lines[1]["message"]["content"][0]["input"]["to"], "proj-07");
    EXPECT_EQ(lines[1]["message"]["content"][0]["input"]["message"], message);
    EXPECT_EQ(lines[2]["tool_use_result"]["success"], true);
    EXPECT_TRUE(lines[2]["tool_use_result"]["msg_id"].is_string());
    // The courier's single turn ends as error_max_turns even though the message was sent, and an
    // informational notice follows while its input is still open.
    EXPECT_EQ(lines[3], parse(R"({"type":"result","subtype":"error_max_turns","is_error":true,"result":null})"));
    EXPECT_EQ(lines[4]["subtype"], "informational");
    EXPECT_TRUE(resume::transcript_contains(transcript, "(delivery d-1)"));

    // Closing standard input ends the courier: its output ends, the reader thread returns, and the
    // child can be reaped with exit status 1.
    child->input.reset();
    EXPECT_EQ(receiver.next(line, 30s), resume::LineReceiver::Next::Ended);
    reader.join();
    resume::reap_child(*child);
    ASSERT_TRUE(child->status.has_value());
    EXPECT_EQ(WEXITSTATUS(*child->status), 1);
    EXPECT_EQ(fake.calls().back()["stdin"], input.substr(0, input.size() - 1));
}

TEST(FakeClaude, RunsACommandAsItsBashToolWould) {
    FakeClaude fake;
    fake.set_scenario(parse(R"({"exec": {"sessionId": "session-42"}})"));
    testing_support::ProgramRun run;
    run.program = kFake.string();
    run.args = {"fake-exec", "/bin/sh", "-c", "echo \"$CLAUDECODE $CLAUDE_CODE_SESSION_ID\"; exit 5"};
    const auto result = testing_support::run_program(run);
    EXPECT_EQ(result.out, "1 session-42\n");
    EXPECT_EQ(result.code, 5);
}

// ---------------------------------------------------------------- own threads

TEST(OwnThread, TwentyLongTurnsLeaveTheSharedPoolFree) {
    FakeClaude fake;
    testing_support::TempHome home;
    const fs::path fifo = home.file("hold");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fake.set_scenario(Json{{"turn", {{"steps", Json::array({Json{{"waitFifo", fifo.string()}}})}}}});
    // Twenty turns, all waiting on the same pipe at the same time.
    constexpr int kTurns = 20;

    // Every turn reads the pipe until we let go of it.
    util::Descriptor hold(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
    boost::asio::io_context io;
    std::atomic<int> finished{0};
    for (int i = 0; i < kTurns; ++i) {
        // Each coroutine hands its blocking run_bounded to on_own_thread, so the wait happens on a
        // thread of its own rather than on the io_context thread or the shared pool.
        boost::asio::co_spawn(
            io,
            []() -> boost::asio::awaitable<void> {
                auto command = fake_command(resume::turn_args(turn("wait")));
                // The command is moved into the lambda, so it lives with the thread that runs it.
                auto run = [command = std::move(command)] { return resume::run_bounded(command, std::chrono::minutes(5)); };
                const auto output = co_await resume::on_own_thread(std::move(run));
                EXPECT_TRUE(output.has_value());
                if (output) {
                    EXPECT_EQ(output->exit_code, 0);
                }
            }(),
            [&](std::exception_ptr error) {
                EXPECT_FALSE(error);
                ++finished;
            });
    }
    // One thread runs the io_context; it returns only once every coroutine has completed.
    std::thread loop([&] { io.run(); });
    for (auto until = std::chrono::steady_clock::now() + 60s;
         fake.calls().size() < kTurns && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(fake.calls().size(), static_cast<std::size_t>(kTurns));

    // A call on the shared blocking pool still completes.
    auto pool_call = boost::asio::co_spawn(
        io, []() -> boost::asio::awaitable<int> { co_return co_await util::run_blocking([] { return 7; }); },
        boost::asio::use_future);
    ASSERT_EQ(pool_call.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(pool_call.get(), 7);
    EXPECT_EQ(finished, 0);

    // Releasing the pipe lets every turn end, so the io_context runs out of work and the loop
    // thread returns.
    hold.reset();
    loop.join();
    EXPECT_EQ(finished, kTurns);
}

TEST(OwnThread, AnExceptionReachesTheAwaitingTask) {
    boost::asio::io_context io;
    // The function's exception is rethrown inside the awaiting coroutine, where an ordinary catch
    // receives it with its message.
    auto done = boost::asio::co_spawn(
        io,
        []() -> boost::asio::awaitable<std::string> {
            auto breaks = []() -> int { throw std::runtime_error("broken"); };
            try {
                co_await resume::on_own_thread(std::move(breaks));
            } catch (const std::runtime_error& error) {
                co_return error.what();
            }
            co_return "no exception";
        },
        boost::asio::use_future);
    // Runs the coroutine to completion on this thread; get then returns its result or rethrows
    // what escaped it.
    io.run();
    EXPECT_EQ(done.get(), "broken");
}
