// A stand-in for Claude Code's `claude` command in the tests: it takes the
// command lines the real one takes, refuses the ones it refuses, prints
// stream-JSON as a scenario says and logs every call.
//
// $FAKE_CLAUDE_DIR holds "scenario.json" (read at every start) and
// "calls.jsonl" (one line appended per call, saying among others whether
// standard input was the null device: "stdinNull"); headless turns that run
// register themselves under "running/" there so that `agents --json` lists
// them.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "command_line.h"
#include "script.h"
#include "util/files.h"
#include "util/json.h"
#include "util/records.h"

// The process environment, walked by log_call to record every variable name.
extern char** environ;

namespace fs = std::filesystem;
using util::Json;

namespace fake_claude {
namespace {

// These markers bracket the message in a courier's prompt; the newline after the start and the one
// before the end belong to the markers, so errand_of's message excludes both.
constexpr std::string_view kMessageStart = "<<<QUILLMERE MESSAGE START>>>\n";
constexpr std::string_view kMessageEnd = "\n<<<QUILLMERE MESSAGE END>>>";

// Keeps unset apart from set-but-empty, which yields an empty string.
std::optional<std::string> env_of(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

// Wall-clock milliseconds since the epoch, written as a running turn's startedAt.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Everything main_of learns at start, built once and passed by const reference to each handler.
struct Run {
    fs::path dir;  // $FAKE_CLAUDE_DIR
    // Stays an empty object when scenario.json is missing, unreadable or not an object, so every
    // lookup simply finds nothing.
    Json scenario = Json::object();
    std::vector<std::string> argv;
    std::string cwd;
    // Listings and reachability checks keep only entries whose configDir equals this, with null
    // matching an unset variable.
    std::optional<std::string> config_dir;  // CLAUDE_CONFIG_DIR

    // Returns a static empty object for a missing key, so callers can read fields from it without
    // null checks and the reference stays valid.
    const Json& part(std::string_view key) const {
        static const Json none = Json::object();
        const Json* found = util::field(scenario, key);
        return found != nullptr ? *found : none;
    }
};

// Whether standard input is the null device.
bool input_is_null() {
    // True only for a character device whose device number equals that of /dev/null; a pipe, a
    // regular file or a failed stat gives false.
    struct stat input {}, null {};
    return ::fstat(0, &input) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(input.st_mode) &&
           input.st_rdev == null.st_rdev;
}

// The call's line in calls.jsonl, in one write.
void log_call(const Run& run, const std::optional<std::string>& input_line) {
    // names collects every variable, and claude_vars only those that mark a session of the real
    // command.
    Json names = Json::array();
    Json claude_vars = Json::array();
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view assignment(*entry);
        // The name ends at the first '='; an entry without one is taken whole.
        const std::string name(assignment.substr(0, assignment.find('=')));
        names.push_back(name);
        if (name == "CLAUDECODE" || name.starts_with("CLAUDE_CODE_") || name == "CLAUDE_PID" ||
            name == "CLAUDE_EFFORT")
            claude_vars.push_back(name);
    }
    Json call = Json::object();
    call["argv"] = run.argv;
    call["cwd"] = run.cwd;
    call["pid"] = ::getpid();
    call["pgid"] = ::getpgrp();
    call["ppid"] = ::getppid();
    call["PATH"] = util::text_or_null(env_of("PATH"));
    call["CLAUDE_CONFIG_DIR"] = util::text_or_null(run.config_dir);
    call["QUILLMERE_RESUME_TURN"] = util::text_or_null(env_of("QUILLMERE_RESUME_TURN"));
    call["claudeVars"] = claude_vars;
    call["envNames"] = names;
    call["stdinNull"] = input_is_null();
    if (input_line) call["stdin"] = *input_line;
    // If calls.jsonl can't be opened, the call goes unlogged and the run continues.
    const int fd = ::open((run.dir / "calls.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    put(fd, util::dump(call) + "\n");
    ::close(fd);
}

// Prints one error line on standard error and ends with status 1, as a rejected command line does.
[[noreturn]] void refuse(const std::string& line) {
    put(2, line + "\n");
    finish(1);
}

// ------------------------------------------------------------ version

[[noreturn]] void version(const Run& run) {
    // The scenario's steps run before the version line; the number falls back to 2.1.348, and
    // "silent" suppresses the line but not the steps.
    const Json& script = run.part("versionScript");
    run_steps(util::field_or_null(script, "steps"));
    const std::string number = util::as_str(util::field(run.scenario, "version")).value_or("2.1.348");
    if (!util::json_true(script, "silent")) put(1, fmt::format("{} (Claude Code)\n", number));
    end_as(script, 0);
}

// ------------------------------------------------------------ agents

bool is_alive(pid_t pid) {
    // kill with signal 0 only checks that the process exists and may be signalled; a zombie still
    // passes it, hence the state check below.
    if (::kill(pid, 0) != 0) return false;
    // Both optional layers of read_file collapse to empty text. The state is read after the last
    // ')' because the command name may itself contain one, and with no ')' found the process
    // counts as alive.
    const std::string stat = util::read_file(fmt::format("/proc/{}/stat", pid)).value_or(std::nullopt).value_or("");
    const auto end_of_name = stat.rfind(')');
    return end_of_name == std::string::npos || stat.compare(end_of_name, 3, ") Z") != 0;
}

// Scans running/ for registration files, and a missing folder sets ec and yields nothing.
// Unparsable files, files without a pid, dead processes and other config folders are skipped, and
// configDir is dropped from what is listed.
Json running_turns(const Run& run) {
    Json listed = Json::array();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(run.dir / "running", ec)) {
        const auto turn = util::read_json(entry.path());
        if (!turn) continue;
        const auto pid = util::as_i64(util::field(*turn, "pid"));
        if (!pid || !is_alive(static_cast<pid_t>(*pid))) continue;
        if (util::copy_or_null(util::field(*turn, "configDir")) != util::text_or_null(run.config_dir)) continue;
        Json shown = *turn;
        shown.erase("configDir");
        listed.push_back(std::move(shown));
    }
    return listed;
}

// The scenario's own agent entries come first, then live headless turns, each filtered by config
// folder.
[[noreturn]] void agents(const Run& run, const CommandLine& line) {
    if (!line.words.empty())
        refuse(fmt::format("error: too many arguments for 'agents'. Expected 0 arguments but got {}.",
                           line.words.size()));
    if (!line.has("--json")) refuse("fake claude: only `agents --json` is scripted");
    const Json& script = run.part("agentsScript");
    run_steps(util::field_or_null(script, "steps"));
    if (!util::json_true(script, "silent")) {
        Json listing = Json::array();
        // An entry without configDir gives null, so it shows only when CLAUDE_CONFIG_DIR is unset.
        if (const Json* entries = util::field(run.scenario, "agents"); entries != nullptr && entries->is_array()) {
            for (const auto& entry : *entries) {
                if (util::field_or_null(entry, "configDir") != util::text_or_null(run.config_dir)) continue;
                Json shown = entry;
                if (shown.is_object()) shown.erase("configDir");
                listing.push_back(std::move(shown));
            }
        }
        for (auto& turn : running_turns(run)) listing.push_back(std::move(turn));
        put_line(listing);
    }
    end_as(script, 0);
}

// ------------------------------------------------------------ headless turn

Json init_line(const Run& run, const Json& script, const std::string& session_id, const std::string& mode,
               const CommandLine& line) {
    // A script without a "tools" array reports four default tools.
    Json tools = util::field_or_null(script, "tools");
    if (!tools.is_array()) tools = Json::array({"Bash", "Edit", "Read", "SendMessage"});
    Json init = Json::object();
    init["type"] = "system";
    init["subtype"] = "init";
    init["cwd"] = run.cwd;
    // initSessionId lets a scenario report a session id other than the one requested.
    init["session_id"] = util::as_str(util::field(script, "initSessionId")).value_or(session_id);
    init["tools"] = tools;
    // given() is used rather than an empty check, so "--model=" reports an empty model instead of
    // the default.
    init["model"] = line.given("--model") ? line.value("--model") : "claude-sonnet";
    init["permissionMode"] = mode;
    return init;
}

// Registers the running turn for `agents --json` until it ends.
void register_turn(const Run& run, const std::string& session_id) {
    // Each process writes one file, named by its pid. The entry's name joins the working folder's
    // last part with the pid modulo 100 in two digits, so cwd /work/proj with pid 4321 gives
    // "proj-21".
    const fs::path folder = run.dir / "running";
    std::error_code ec;
    fs::create_directories(folder, ec);
    Json turn = Json::object();
    turn["pid"] = ::getpid();
    turn["cwd"] = run.cwd;
    turn["kind"] = "headless";
    turn["startedAt"] = now_ms();
    turn["sessionId"] = session_id;
    turn["name"] = fmt::format("{}-{:02}", fs::path(run.cwd).filename().string(), ::getpid() % 100);
    turn["status"] = "busy";
    turn["configDir"] = util::text_or_null(run.config_dir);
    const fs::path file = folder / fmt::format("{}.json", ::getpid());
    // Removal at the end is arranged only when the file was written.
    if (util::write_json_atomic(file, turn)) remove_at_finish(file.string());
}

Json result_line(std::string_view subtype, bool is_error, Json result) {
    Json line = Json::object();
    line["type"] = "result";
    line["subtype"] = subtype;
    line["is_error"] = is_error;
    line["result"] = std::move(result);
    return line;
}

[[noreturn]] void turn(const Run& run, const CommandLine& line) {
    // The session id comes from --resume when given, else from --session-id, and is empty if
    // neither is given.
    const bool resume = line.given("--resume");
    const std::string session_id = resume ? line.value("--resume") : line.value("--session-id");
    const Json* sessions = util::field(run.scenario, "sessions");
    const Json* known = sessions != nullptr ? util::field(*sessions, session_id) : nullptr;
    // Resuming a session the scenario doesn't list prints an error and an error result line, then
    // ends with 1 without registering.
    if (resume && known == nullptr) {
        put(2, fmt::format("No conversation found with session ID: {}\n", session_id));
        put_line(result_line("error_during_execution", true, Json()));
        finish(1);
    }
    // A listed session's own script replaces the scenario's "turn".
    const Json& script = known != nullptr ? *known : run.part("turn");
    const std::string mode = line.given("--permission-mode") ? line.value("--permission-mode") : "default";

    // Registration comes before the init line and steps, so an `agents --json` call made during
    // the steps already lists this turn.
    register_turn(run, session_id);
    if (!util::json_true(script, "noInit")) put_line(init_line(run, script, session_id, mode, line));
    run_steps(util::field_or_null(script, "steps"));

    // A signed-out turn reports subtype success with is_error set and the login notice as its
    // text.
    if (util::json_true(script, "signedOut")) {
        put_line(result_line("success", true, "Not logged in · Please run /login"));
        end_as(script, 1);
    }
    Json denials = Json::array();
    // Each denied tool yields a permission_denied line at once and an entry in the result's
    // permission_denials.
    if (const Json* denied = util::field(script, "denied"); denied != nullptr && denied->is_array()) {
        for (const auto& tool : *denied) {
            put_line(Json{{"type", "system"}, {"subtype", "permission_denied"}, {"tool_name", tool}});
            denials.push_back(Json{{"tool_name", tool}, {"tool_use_id", "toolu_fake"}, {"tool_input", Json::object()}});
        }
    }
    // "noResult" leaves the turn without a result line; otherwise "result" sets its text, with
    // "Done." as the default.
    if (!util::json_true(script, "noResult")) {
        Json result = result_line("success", false, util::as_str(util::field(script, "result")).value_or("Done."));
        result["permission_denials"] = denials;
        put_line(result);
    }
    end_as(script, 0);
}

// ------------------------------------------------------------ courier

std::optional<std::string> read_input_line() {
    // Reads one byte at a time so nothing past the first newline is consumed, leaving the rest for
    // wait_input_end. End of input or a read error returns the partial line, or nullopt when
    // nothing was read.
    std::string line;
    char c;
    for (;;) {
        const ssize_t n = ::read(0, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
        if (c == '\n') return line;
        line += c;
    }
}

// Waits until standard input ends, printing the notice first while it is still open.
void wait_input_end(const std::optional<std::string>& notice) {
    // A zero-timeout poll only checks whether the writer has already hung up; the notice is
    // printed only if it has not.
    pollfd input{0, POLLIN, 0};
    ::poll(&input, 1, 0);
    if (notice && (input.revents & POLLHUP) == 0)
        put_line(Json{{"type", "system"}, {"subtype", "informational"}, {"content", *notice}});
    char buffer[256];
    // Drains input until end of file or a read error other than EINTR, so the process stays up for
    // as long as its input is open.
    for (;;) {
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EINTR)) return;
    }
}

// The target and the message of the courier's prompt.
struct Errand {
    std::string to;
    std::string message;
};

// Needs input JSON with a string at /message/content that holds the `to` mark and both message
// markers, with the end after the start; anything else gives no errand.
std::optional<Errand> errand_of(const std::string& input_line) {
    const auto input = util::parse_json(input_line);
    const auto prompt = input ? util::as_str(util::pointer(*input, "/message/content")) : std::nullopt;
    if (!prompt) return std::nullopt;
    const std::string to_mark = "`to` set to \"";
    const auto to_at = prompt->find(to_mark);
    const auto start = prompt->find(kMessageStart);
    // rfind takes the last end marker, so an earlier occurrence of it stays inside the message.
    const auto end = prompt->rfind(kMessageEnd);
    if (to_at == std::string::npos || start == std::string::npos || end == std::string::npos || end < start)
        return std::nullopt;
    const auto to_end = prompt->find('"', to_at + to_mark.size());
    Errand errand;
    // The target is the text from the mark up to the next double quote.
    errand.to = prompt->substr(to_at + to_mark.size(), to_end - to_at - to_mark.size());
    errand.message = prompt->substr(start + kMessageStart.size(), end - start - kMessageStart.size());
    return errand;
}

bool names_a_session(const Run& run, const std::string& to) {
    // Reachable names are those of live running turns plus the scenario's agents for the same
    // config folder, matched on "name".
    Json all = running_turns(run);
    if (const Json* entries = util::field(run.scenario, "agents"); entries != nullptr && entries->is_array())
        for (const auto& entry : *entries)
            if (util::field_or_null(entry, "configDir") == util::text_or_null(run.config_dir)) all.push_back(entry);
    for (const auto& entry : all)
        if (util::json_str(entry, "name") == to) return true;
    return false;
}

// A "result" object in the script decides the reply outright; its message defaults by success, and
// msg_id appears only when given. Otherwise success follows names_a_session, with an id such as
// "msg-4321-2" for pid 4321 on call 2.
Json send_result(const Run& run, const Json& script, const std::string& to, int call) {
    Json result = Json::object();
    if (const Json* given = util::field(script, "result"); given != nullptr && given->is_object()) {
        result["success"] = util::json_true(*given, "success");
        result["message"] = util::as_str(util::field(*given, "message"))
                                .value_or(util::json_true(*given, "success") ? "Message sent." : "Send failed.");
        if (const auto id = util::as_str(util::field(*given, "msgId"))) result["msg_id"] = *id;
        return result;
    }
    if (names_a_session(run, to)) {
        result["success"] = true;
        result["message"] = fmt::format("Message sent to @{}.", to);
        result["msg_id"] = fmt::format("msg-{}-{}", ::getpid(), call);
    } else {
        result["success"] = false;
        result["message"] = fmt::format("No agent named '{}' is reachable.\nUse ListAgents to see who is.", to);
    }
    return result;
}

// Does nothing unless the script has "transcript"; the line appended to its file is a user message
// serialized as one JSON line.
void add_to_transcript(const Json& script, const std::string& message) {
    const Json* how = util::field(script, "transcript");
    if (how == nullptr) return;
    const auto delay = util::json_i64(*how, "delayMs", 0);
    const std::string file = util::json_str(*how, "file");
    Json entry{{"type", "user"}, {"isSidechain", false}, {"message", Json{{"role", "user"}, {"content", message}}}};
    Json append{{"file", file}, {"text", util::dump(entry)}};
    // With no positive delay the append happens now, before the tool result is printed.
    if (delay <= 0) {
        run_steps(Json::array({Json{{"append", append}}}));
        return;
    }
    // Later, while the courier goes on: a process of its own does it.
    if (::fork() == 0) run_steps(Json::array({Json{{"sleepMs", delay}}, Json{{"append", append}}, Json{{"exit", 0}}}));
}

// The courier's script: "couriers" by the address it is told to send to,
// else "courier".
const Json& courier_script(const Run& run, const std::optional<Errand>& errand) {
    // A per-recipient script under "couriers" wins over "courier"; with no errand, only "courier"
    // applies.
    if (errand) {
        if (const Json* scripts = util::field(run.scenario, "couriers"))
            if (const Json* script = util::field(*scripts, errand->to)) return *script;
    }
    return run.part("courier");
}

[[noreturn]] void courier(const Run& run, const CommandLine& line, const std::optional<std::string>& input_line) {
    // Without a readable errand the courier still prints its init and final result lines but makes
    // no send.
    const auto errand = input_line ? errand_of(*input_line) : std::nullopt;
    const Json& script = courier_script(run, errand);
    Json tools = util::field_or_null(script, "tools");
    if (!tools.is_array()) tools = Json::array({"SendMessage"});
    // permissionMode is the raw --permission-mode value, empty when not given.
    Json init{{"type", "system"}, {"subtype", "init"},        {"cwd", run.cwd},
              {"session_id", fmt::format("courier-{}", ::getpid())}, {"tools", tools},
              {"permissionMode", line.value("--permission-mode")}};
    if (!util::json_true(script, "silent")) put_line(init);
    run_steps(util::field_or_null(script, "steps"));
    if (util::json_true(script, "signedOut")) {
        put_line(result_line("success", true, "Not logged in · Please run /login"));
        end_as(script, 1);
    }
    if (errand) {
        // The script may override the target or the message, while the transcript still receives
        // the errand's original message.
        const std::string to = util::as_str(util::field(script, "to")).value_or(errand->to);
        const std::string message = util::as_str(util::field(script, "message")).value_or(errand->message);
        // "calls" repeats the send, defaulting to 1; each repetition prints a tool_use and its
        // result, with ids counting from 1.
        const auto calls = util::json_i64(script, "calls", 1);
        for (int call = 1; call <= calls; ++call) {
            Json use{{"type", "tool_use"},
                     {"id", fmt::format("toolu_{}", call)},
                     {"name", "SendMessage"},
                     {"input", Json{{"to", to}, {"message", message}, {"summary", "a wake"}}}};
            put_line(Json{{"type", "assistant"}, {"message", Json{{"content", Json::array({use})}}}});
            Json result = send_result(run, script, to, call);
            if (util::json_true(result, "success")) add_to_transcript(script, errand->message);
            put_line(Json{{"type", "user"}, {"tool_use_result", result}});
        }
    }
    // Every courier run ends with error_max_turns, then waits for its input to close before ending
    // with 1.
    put_line(result_line("error_max_turns", true, Json()));
    wait_input_end(util::as_str(util::field(script, "informational")));
    end_as(script, 1);
}

// ------------------------------------------------------------ Bash tool

// Runs the command as Claude Code's Bash tool would, inside a session:
// CLAUDECODE=1 and the scenario's session id; passes its exit code on.
[[noreturn]] void exec_tool(const Run& run, std::vector<std::string> command) {
    // An empty command is refused; otherwise the two variables are set in this process.
    if (command.empty()) refuse("fake claude: fake-exec needs a command");
    const Json& script = run.part("exec");
    ::setenv("CLAUDECODE", "1", 1);
    ::setenv("CLAUDE_CODE_SESSION_ID",
             util::as_str(util::field(script, "sessionId")).value_or("fake-session-0001").c_str(), 1);
    // The child inherits the variables set just above.
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (auto& word : command) argv.push_back(word.data());
        // execvp returns only on failure, and the child then ends with 127, as shells do for a
        // command not found.
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    // Retries waitpid when a signal interrupts it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal gives 128 plus the signal number, e.g. 137 for SIGKILL (9).
    finish(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

int main_of(int argc, char** argv) {
    // The order matters. fake-exec is handled before parsing so its command words aren't read as
    // options, and the courier's input line is read before log_call so the log holds it. Every
    // call is logged, refused ones included.
    Run run;
    const auto dir = env_of("FAKE_CLAUDE_DIR");
    if (!dir) {
        put(2, "fake claude: FAKE_CLAUDE_DIR is not set\n");
        return 99;
    }
    run.dir = *dir;
    if (auto scenario = util::read_json(run.dir / "scenario.json"); scenario && scenario->is_object())
        run.scenario = std::move(*scenario);
    run.argv.assign(argv, argv + argc);
    std::error_code ec;
    run.cwd = fs::current_path(ec).string();
    run.config_dir = env_of("CLAUDE_CONFIG_DIR");

    // args leaves out the program's own name.
    const std::vector<std::string> args(run.argv.begin() + 1, run.argv.end());
    if (!args.empty() && args.front() == "fake-exec") {
        log_call(run, std::nullopt);
        exec_tool(run, std::vector<std::string>(args.begin() + 1, args.end()));
    }
    const auto line = read_command_line(args);
    // The courier form is -p with --input-format stream-json, and only then is a line read from
    // standard input.
    const bool courier_form = line && line->has("--print") && line->value("--input-format") == "stream-json";
    const auto input_line = courier_form ? read_input_line() : std::nullopt;
    log_call(run, input_line);
    if (!line) refuse(line.error());

    // The checks run in this order: --version, agents, then -p required, stream-json output
    // requiring --verbose, the scenario's bypass refusal, the courier form, a prompt word, and
    // finally a headless turn.
    if (line->has("--version")) version(run);
    if (line->agents) agents(run, *line);
    if (!line->has("--print")) refuse("fake claude: only -p, --version and agents --json are scripted");
    if (line->value("--output-format") == "stream-json" && !line->has("--verbose"))
        refuse("Error: When using --print, --output-format=stream-json requires --verbose");
    if (line->value("--permission-mode") == "bypassPermissions" && util::json_true(run.scenario, "refuseBypass"))
        refuse("--dangerously-skip-permissions cannot be used with root/sudo privileges for security reasons");
    if (courier_form) courier(run, *line, input_line);
    if (line->words.empty())
        refuse("Error: Input must be provided either through stdin or as a prompt argument when using --print");
    turn(run, *line);
}

}  // namespace
}  // namespace fake_claude

int main(int argc, char** argv) { return fake_claude::main_of(argc, argv); }
