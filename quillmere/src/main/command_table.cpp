/*
 * Maps each command word to its handler and its usage text in one table. find_command scans it in
 * order and returns the first match, so a word listed twice resolves to its first entry.
 * usage_text concatenates the usage strings in table order between a fixed intro and the condition
 * syntax. Aliases and hidden words carry empty usage and so add nothing to the help.
 */
#include "main/command_table.h"

#include <cstdio>

#include "main/commands.h"
#include "resident/run.h"
#include "util/build_config.h"

namespace main {

namespace {

Command help(const ParsedArgs&) {
    print_out(usage_text());
    co_return 0;
}

Command version(const ParsedArgs&) {
    std::printf("quillmere %s\n", util::build::version);
    co_return 0;
}

// Pause and resume share one handler, which takes the new state as true or false.
Command pause(const ParsedArgs&) { return pause_command(true); }
Command resume(const ParsedArgs&) { return pause_command(false); }
// "--stay" is the only option this handler reads.
Command resident_process(const ParsedArgs& args) { return resident::run(flag(args.options, "--stay")); }

// The usage text around the commands' own lines.
constexpr std::string_view usage_intro =
    "\n"
    "  Without --team every command is your Personal space; --team <slug> is one of your teams (`quillmere status` lists them).\n"
    "\n";
// Appended after every command line. It documents the condition words shared by wait, subscribe,
// listen and trigger.
constexpr std::string_view usage_conditions =
    "\n"
    "A condition: kind=ci.finished conclusion=failure,timed_out branch=main commit=3f2a9c1 source=acme/web\n"
    "             kind=push · kind=pr.merged number=42 · kind=issue.moved issue=ACME-88 (kinds: any platform)\n"
    "             kind=test (only a test event: `quillmere test`)\n"
    "             type=workflow_run (GitHub) · type=repo:push (Bitbucket) · type=pipeline (GitLab): `quillmere types`\n"
    "             why=\"…\" hours=24 in=30 (minutes) at=<ISO> ignore=<login> outside-text=true field^=prefix\n";

// In the order of the usage text; the words without lines of their own last.
constexpr CommandEntry commands[] = {
    {"login", login_command,
     "  quillmere login  [--team <id|slug|personal>] [--no-browser] sign in with Dovralin: every space you're in (one grant\n"
     "                                                             each), or --team just that one\n"},
    {"logout", logout_command,
     "  quillmere logout --team <…>\n"},
    {"status", status_command,
     "  quillmere status [--json]                                    connections, tokens, what this computer holds\n",
     false, status_quick},
    {"log", log_command,
     "  quillmere log [-n 50]                                        the local log (deliveries, wakes, refreshes)\n"},
    {"mcp", mcp_command,
     "  quillmere mcp [--team <…>]                                   the local MCP server (stdio) for an agent\n",
     true},
    {"test", test_command,
     "  quillmere test [--team <…>] [--note <text>] [--in <seconds>] send a test event (kind test): a session waiting for\n"
     "                                                               kinds [\"test\"] wakes — no webhook needed\n"},
    {"wait", wait_command,
     "  quillmere wait <condition… | wait id> [--team <…>] [--for <minutes>]\n"
     "                                                               block until it happens; print the wake; exit 0\n"
     "                                                               (10 timed out, 11 cancelled, 12 paused, 13 not signed in,\n"
     "                                                               14 still waiting: it stops by itself after 25 minutes —\n"
     "                                                               --for, at most 115 — before Claude Code's limit for\n"
     "                                                               background commands; run it again, nothing is lost)\n"},
    {"subscribe", subscribe_command,
     "  quillmere subscribe <condition…> [--team <…>]                a standing subscription; prints its id\n"
     "      (wait / subscribe: --delivery auto | resume | live | never — live / never: a closed session is never resumed)\n"},
    {"cancel", cancel_command,
     "  quillmere cancel <id> [--team <…>]\n"},
    {"types", types_command,
     "  quillmere types [platform] [--team <…>] [--json]            the event names to wait for: kinds, every platform's\n"
     "                                                               types and their fields (github, gitlab, bitbucket, jira,\n"
     "                                                               sentry, linear, generic); --team: what its sources sent\n"},
    {"listen", listen_command,
     "  quillmere listen --exec <cmd> [--team <…>] [--session <id>] [condition…]\n"
     "                                                               run <cmd> once per wake (the wake text on stdin)\n"},
    {"hook", hook_command,
     "  quillmere hook stop | prompt                                 Claude Code's Stop / UserPromptSubmit hook (JSON on stdin)\n"},
    {"hooks", hooks_command,
     "  quillmere hooks install|uninstall [--settings <file>] [--yes] [--only stop|prompt]\n"},
    {"stop", stop_command,
     "  quillmere stop                                               stop the resident process\n"},
    {"pause", pause,
     "  quillmere pause | resume                                     pause / resume every wake on this computer (kept)\n"},
    {"courier", courier_command,
     "  quillmere courier on | off                                   deliver into open Claude Code sessions through a\n"
     "                                                               courier (one small model call per wake; on by default)\n"},
    {"trigger", trigger_command,
     "  quillmere trigger create --name <n> --prompt <text | @file> [--team <…>] [--folder <dir>] [--mode <m>]\n"
     "                   [--model <m>] [--each] [--days <n>] <condition…>\n"
     "                                                               when it happens, start a NEW Claude Code session in the\n"
     "                                                               folder with that task (once, or --each time); --mode:\n"
     "                                                               plan | default | dontAsk | acceptEdits | auto, or\n"
     "                                                               bypassPermissions typed on a terminal and confirmed\n"
     "  quillmere trigger list [--team <…>] [--json]  ·  trigger cancel | pause | resume <id> [--team <…>]\n"},
    {"daemon", daemon_command,
     "  quillmere daemon install | uninstall | status [--json]       start the resident process at login and keep it up\n"
     "                                                               (macOS: launchd agent dev.dovralin.quillmere;\n"
     "                                                               Linux: systemd user unit quillmere.service)\n"},
    {"event-types", types_command, ""},
    {"resume", resume, ""},
    {"resident", resident_process, "", true},
    {"ensure-resident", ensure_resident_command, ""},
    {"help", help, ""},
    {"-h", help, ""},
    {"--help", help, ""},
    {"version", version, ""},
    {"--version", version, ""},
    {"-V", version, ""},
};

}  // namespace

// Gives the table itself as a view, in declaration order.
std::span<const CommandEntry> command_table() { return commands; }

// A linear scan with exact comparison, so case and dashes must match, as in "-h" and "--help".
const CommandEntry* find_command(std::string_view word) {
    for (const CommandEntry& command : commands) {
        if (command.word == word) return &command;
    }
    return nullptr;
}

// The header joins the build's site URL with a fixed account path.
std::string usage_text() {
    std::string text = "quillmere — Quillmere's local program (";
    text += util::build::site_url;
    text += "/account/quillmere)\n";
    text += usage_intro;
    for (const CommandEntry& command : commands) text += command.usage;
    text += usage_conditions;
    return text;
}

// An unknown word gives an empty string, as does an alias whose usage is empty.
std::string usage_line(std::string_view word) {
    const CommandEntry* command = find_command(word);
    if (!command) return {};
    std::string_view line = command->usage;
    // find_first_not_of returns npos on empty or all-space text. The min clamps it to the size, so
    // remove_prefix never passes the end. Only the first line's leading spaces go; continuation
    // lines keep their indentation.
    line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
    return std::string(line);
}

}  // namespace main
