// quillmere trigger create | list | cancel | pause | resume.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "local/client.h"
#include "local/replies.h"
#include "local/request.h"
#include "local/wire.h"
#include "main/commands.h"
#include "mcp/describe_trigger.h"
#include "resume/claude_env.h"
#include "resume/claude_program.h"
#include "resume/permission_mode.h"
#include "resume/session.h"
#include "trigger/checks.h"
#include "util/blocking.h"
#include "util/env.h"
#include "util/files.h"
#include "util/platform.h"
#include "util/records.h"
#include "util/saturating.h"
#include "util/text.h"
#include "wake/conditions.h"

namespace main {
namespace {

// Printed with exit code 2 when the word after trigger is missing or is none of create, list,
// cancel, pause and resume.
constexpr std::string_view kUsage = "quillmere trigger create | list | cancel | pause | resume   (quillmere help)\n";

// The task text: the value as given, or with "@" the named file's whole
// content; the failure is the sentence to print.
util::Result<std::string> task_text(const std::string& value) {
    // A value without a leading @ is the task itself, unchanged; "@notes.md" makes the task the
    // whole content of the file notes.md.
    if (!value.starts_with('@')) return value;
    const std::string path = value.substr(1);
    auto read = util::read_file(path);
    if (!read) return util::fail(fmt::format("Can't read {}: {}", path, read.error()));
    // An empty optional from read_file is reported with the system's message for ENOENT, the same
    // sentence as for a file that isn't there.
    if (!*read) return util::fail(fmt::format("Can't read {}: {}", path, util::os_error(ENOENT)));
    // Content that isn't valid UTF-8 is refused with its own sentence rather than passed on as the
    // task.
    if (!util::is_valid_utf8(**read)) return util::fail(fmt::format("Can't read {}: it isn't UTF-8 text", path));
    return std::move(**read);
}

std::string current_folder() {
    std::error_code error;
    const std::filesystem::path here = std::filesystem::current_path(error);
    // When the working folder can't be found this gives "/"; a path that isn't valid UTF-8 is
    // converted lossily rather than refused.
    return error ? std::string("/") : util::lossy_utf8(here.native());
}

// The lifetime in whole seconds: --days (30 by default) kept within 0.01
// and 400 days, rounded half away from zero.
std::int64_t lifetime_of(const Options& options) {
    // Example: --days 0.001 is raised to 0.01, so the lifetime is 0.01 × 86400 = 864 seconds; an
    // absent --days gives 30 × 86400 = 2592000 seconds, and --days 500 is lowered to 400 days.
    const double days = std::clamp(option_as_f64(opt(options, "--days")).value_or(30.0), 0.01, 400.0);
    return util::rounded_i64(days * 86400);
}

bool asks_bypass(const std::optional<std::string>& mode) {
    // True only when --mode parses as bypassPermissions; an absent mode, or one that doesn't
    // parse, gives false and needs no confirmation.
    const auto parsed = mode ? resume::PermissionMode::parse(*mode) : std::nullopt;
    return parsed && parsed->value() == resume::PermissionMode::Value::BypassPermissions;
}

boost::asio::awaitable<std::optional<std::string>> read_terminal_line() {
    // Reading standard input blocks, so it runs on the blocking pool and doesn't hold one of the
    // task threads while the person types.
    auto line = co_await util::run_blocking([] { return util::read_stdin_line(); });
    co_return line;
}

// Only a person typing in a terminal may choose bypassPermissions, and only
// after typing "bypass": the exit code when the trigger is not to be made.
boost::asio::awaitable<std::optional<int>> confirm_bypass(const std::string& folder) {
    // Refused with 2 inside an agent session, or when standard input or standard error isn't a
    // terminal, so the answer can't come from a pipe or from the agent.
    if (in_agent_session() || ::isatty(0) == 0 || ::isatty(2) == 0) {
        print_err("bypassPermissions can only be chosen by the person: type this command in a terminal (not in "
                  "an agent's session), or use the Quillmere app.\n");
        co_return 2;
    }
    print_err(fmt::format("A trigger in bypassPermissions mode starts a Claude Code session that runs every tool "
                          "without asking — commands, edits, the network — in {}, with nobody watching, each time "
                          "it fires.\nType bypass to make it anyway: \n",
                          folder));
    const std::optional<std::string> answer = co_await read_terminal_line();
    // Only the word bypass, after trimming, lets creation go on (nullopt); any other answer, or no
    // line at all, gives 1.
    if (answer && util::trim(*answer) == "bypass") co_return std::nullopt;
    print_err("Not made.\n");
    co_return 1;
}

util::Json caller_session() {
    auto session = resume::current_session(std::nullopt);
    // No current session gives JSON null; otherwise the record gets "session" set to
    // CLAUDE_CODE_SESSION_ID, or null when that is unset.
    if (!session) return nullptr;
    (*session)["session"] = util::text_or_null(util::env_var("CLAUDE_CODE_SESSION_ID"));
    return std::move(*session);
}

// How the resident is to start the session: folder, --mode and --model as given,
// CLAUDE_CONFIG_DIR, the claude program found through process_path, and that path; each missing
// value is null.
util::Json run_block(const std::string& folder, const Options& options) {
    const auto path = resume::process_path();
    const auto search = path ? std::optional<std::string_view>(*path) : std::nullopt;
    util::Json run = util::Json::object();
    run["folder"] = folder;
    run["mode"] = util::text_or_null(opt(options, "--mode"));
    run["model"] = util::text_or_null(opt(options, "--model"));
    run["configDir"] = util::text_or_null(util::env_var("CLAUDE_CONFIG_DIR"));
    run["claude"] = util::text_or_null(lossy_string(resume::find_claude(search, std::nullopt)));
    run["path"] = util::text_or_null(path);
    return run;
}

int refused(const util::Json& reply) {
    print_err(util::as_str(util::field(reply, "message")).value_or("Refused.") + "\n");
    // Prints the reply's message, or "Refused.", and gives 13 for error not_signed_in and 1 for
    // any other refusal, the same codes as a refused wait.
    return util::json_str(reply, "error") == "not_signed_in" ? 13 : 1;
}

// Every check that needs no resident runs first, in order name, prompt, conditions, folder and
// then the bypass confirmation, so a usage error gives 2 before any connection is made or the
// resident started.
Command trigger_create(const ParsedArgs& args) {
    const std::string space = team(args.options);
    const std::optional<std::string> name = opt(args.options, "--name");
    if (!name || util::trim(*name).empty()) {
        print_err("Give the trigger a name: --name \"Fix CI on main\".\n");
        co_return 2;
    }
    const std::optional<std::string> prompt_given = opt(args.options, "--prompt");
    const bool from_file = prompt_given && prompt_given->starts_with('@');
    // Only a text prompt is checked for blankness here; a value starting with @ goes on to
    // task_text, which reads the file.
    if (!prompt_given || (!from_file && util::trim(*prompt_given).empty())) {
        print_err("Say what the new session should do: --prompt \"…\" (or --prompt @file).\n");
        co_return 2;
    }
    const util::Result<std::string> task = task_text(*prompt_given);
    if (!task) co_return fail(task.error());

    // The first positional word is create, so the conditions are the words after it.
    const std::span<const std::string> words = std::span<const std::string>(args.positional).subspan(1);
    util::Result<wake::Conditions> conditions = wake::parse_conditions(words);
    if (!conditions) {
        print_err(conditions.error() + "\n");
        co_return 2;
    }
    const std::optional<std::string> folder_given = opt(args.options, "--folder");
    const auto folder_text = folder_given ? std::optional<std::string_view>(*folder_given) : std::nullopt;
    // Without --folder the current folder is what check_folder receives; its failure sentence is
    // printed by fail.
    const util::Result<std::string> folder = trigger::check_folder(folder_text, current_folder());
    if (!folder) co_return fail(folder.error());

    const bool agent = in_agent_session();
    bool confirmed = false;
    // The confirmation happens before anything is sent, and confirmed tells the resident that the
    // person typed bypass.
    if (asks_bypass(opt(args.options, "--mode"))) {
        const std::optional<int> stop = co_await confirm_bypass(*folder);
        if (stop) co_return *stop;
        confirmed = true;
    }

    util::Json body = util::Json::object();
    body["name"] = *name;
    body["prompt"] = *task;
    body["want"] = std::move(conditions->filter);
    // --each makes the trigger fire each time its conditions match; without it, the trigger fires
    // once.
    body["repeat"] = flag(args.options, "--each") ? "each" : "once";
    body["expires_in"] = lifetime_of(args.options);
    util::Json request = util::Json::object();
    request["team"] = space;
    request["body"] = std::move(body);
    request["run"] = run_block(*folder, args.options);
    // Records whether an agent session or a person ran the command.
    request["by"] = agent ? "agent" : "person";
    request["from"] = "a terminal";
    request["session"] = caller_session();
    request["confirmed"] = confirmed;

    util::Result<local::LocalConn> conn = co_await local::connect_or_start();
    if (!conn) co_return fail(conn.error());
    const util::Result<util::Json> reply = co_await local::call_raw(*conn, "trigger_create", std::move(request));
    if (!reply) co_return fail(reply.error());
    // A reply without ok set to true is a refusal, printed by refused with its own exit code.
    if (!util::json_true(*reply, "ok")) co_return refused(*reply);

    const util::Json made = util::field_or_null(*reply, "trigger");
    // Only the id goes to standard output, so a script can capture it; the sentence describing the
    // trigger goes to standard error.
    print_out(util::json_str(made, "id") + "\n");
    print_err(fmt::format("Trigger “{}” made ({}): when it fires, a new Claude Code session starts in {} in {}.\n",
                          util::json_str(made, "name"),
                          util::json_str(made, "repeat") == "each" ? "each time" : "once", *folder,
                          util::json_str(*reply, "allowed")));
    // Compared with false, so an absent or non-boolean claudeFound prints no warning.
    if (util::as_bool(util::field(*reply, "claudeFound")) == false) {
        print_err("claude wasn't found on this computer's usual paths: a fire will fail until it is.\n");
    }
    // Any note from made_but_not_saved is printed on standard error, and the exit is still 0.
    if (auto note = local::made_but_not_saved(*reply, util::json_str(made, "id"))) print_err(*note + "\n");
    co_return 0;
}

Command trigger_list(const ParsedArgs& args) {
    // No personal default here: without a team every signed-in space is listed.
    std::optional<std::string> space = opt(args.options, "--team");
    if (!space) space = util::env_var("QUILLMERE_TEAM");
    util::Json request = util::Json::object();
    // With neither --team nor QUILLMERE_TEAM the team is sent as the empty text.
    request["team"] = space.value_or("");
    const util::Result<util::Json> reply = co_await local::request("triggers", std::move(request));
    if (!reply) co_return fail(reply.error());
    // --json prints the whole reply, errors included, and skips both the list lines and the
    // per-space error lines below.
    if (flag(args.options, "--json")) {
        print_out(util::dump_pretty(*reply) + "\n");
        co_return 0;
    }
    const util::Json* triggers = util::field(*reply, "triggers");
    // A missing triggers field, one that isn't an array, and an empty array all print the same
    // line.
    if (triggers == nullptr || !triggers->is_array() || triggers->empty()) {
        print_out("No triggers of yours.\n");
    } else {
        for (const util::Json& trigger : *triggers) {
            print_out(fmt::format("{} · {}\n", util::json_str(trigger, "team"), mcp::describe_trigger(trigger)));
        }
    }
    // Spaces that couldn't be reached are reported on standard error after the list; the exit is
    // still 0.
    if (const util::Json* errors = util::field(*reply, "errors"); errors != nullptr && errors->is_array()) {
        for (const util::Json& error : *errors) {
            print_err(fmt::format("{}: {}\n", util::json_str(error, "space"),
                                  util::as_str(util::field(error, "message")).value_or("not reachable")));
        }
    }
    co_return 0;
}

// cancel, pause and resume: one op each, the id as the second word.
Command trigger_change(const ParsedArgs& args, std::string word) {
    // The id must be the second word: "trigger pause" alone prints this usage line and gives 2.
    if (args.positional.size() < 2) {
        print_err(fmt::format("quillmere trigger {} <trigger id> [--team <…>]\n", word));
        co_return 2;
    }
    const std::string& id = args.positional[1];
    util::Json request = util::Json::object();
    request["team"] = team(args.options);
    request["trigger"] = id;
    // pause and resume share op trigger_pause and differ only here: paused is true for pause and
    // false for resume; cancel sends false too.
    request["paused"] = word == "pause";
    request["session"] = util::text_or_null(util::env_var("CLAUDE_CODE_SESSION_ID"));
    const std::string op = word == "cancel" ? "trigger_cancel" : "trigger_pause";
    const util::Result<util::Json> reply = co_await local::request(op, std::move(request));
    if (!reply) co_return fail(reply.error());
    // Example: "trigger resume t1" prints "Resumed trigger t1.".
    const std::string_view done = word == "cancel" ? "Cancelled" : word == "pause" ? "Paused" : "Resumed";
    print_out(fmt::format("{} trigger {}.\n", done, id));
    co_return 0;
}

Command usage_error() {
    print_err(kUsage);
    co_return 2;
}

}  // namespace

Command trigger_command(const ParsedArgs& args) {
    // No positional word gives the empty text, which matches none of the words below and so
    // reaches the usage error.
    const std::string word = args.positional.empty() ? std::string() : args.positional.front();
    if (word == "create") return trigger_create(args);
    if (word == "list") return trigger_list(args);
    if (word == "cancel" || word == "pause" || word == "resume") return trigger_change(args, word);
    return usage_error();
}

}  // namespace main
