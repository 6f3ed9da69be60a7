/*
 * Builds the text that help and an unknown command print: a first line naming the program and the
 * account page on the build's site, then a fixed body. The body lists each command with its
 * options on the left and what it does after the padding; continuation lines repeat that padding
 * so the descriptions line up in one column. It also lists the exit codes of wait and the
 * condition words commands take. Nothing here is read from the command table, so a command added
 * there appears in this text only when it is written in by hand.
 */
#include "main/usage.h"

#include <string_view>

#include "util/build_config.h"

namespace main {
namespace {

// Every line after the first; each ends with a line feed.
constexpr std::string_view usage_body =
    "\n"
    "  Without --team every command is your Personal space; --team <slug> is one of your teams (`quillmere status` lists them).\n"
    "\n"
    "  quillmere login  [--team <id|slug|personal>] [--no-browser] sign in with Dovralin: every space you're in (one grant\n"
    "                                                             each), or --team just that one\n"
    "  quillmere logout --team <…>\n"
    "  quillmere status [--json]                                    connections, tokens, what this computer holds\n"
    "  quillmere log [-n 50]                                        the local log (deliveries, wakes, refreshes)\n"
    "  quillmere mcp [--team <…>]                                   the local MCP server (stdio) for an agent\n"
    "  quillmere test [--team <…>] [--note <text>] [--in <seconds>] send a test event (kind test): a session waiting for\n"
    "                                                               kinds [\"test\"] wakes — no webhook needed\n"
    "  quillmere wait <condition… | wait id> [--team <…>] [--for <minutes>]\n"
    "                                                               block until it happens; print the wake; exit 0\n"
    "                                                               (10 timed out, 11 cancelled, 12 paused, 13 not signed in,\n"
    "                                                               14 still waiting: it stops by itself after 25 minutes —\n"
    "                                                               --for, at most 115 — before Claude Code's limit for\n"
    "                                                               background commands; run it again, nothing is lost)\n"
    "  quillmere subscribe <condition…> [--team <…>]                a standing subscription; prints its id\n"
    "      (wait / subscribe: --delivery auto | resume | live | never — live / never: a closed session is never resumed)\n"
    "  quillmere cancel <id> [--team <…>]\n"
    "  quillmere types [platform] [--team <…>] [--json]            the event names to wait for: kinds, every platform's\n"
    "                                                               types and their fields (github, gitlab, bitbucket, jira,\n"
    "                                                               sentry, linear, generic); --team: what its sources sent\n"
    "  quillmere listen --exec <cmd> [--team <…>] [--session <id>] [condition…]\n"
    "                                                               run <cmd> once per wake (the wake text on stdin)\n"
    "  quillmere hook stop | prompt                                 Claude Code's Stop / UserPromptSubmit hook (JSON on stdin)\n"
    "  quillmere hooks install|uninstall [--settings <file>] [--yes] [--only stop|prompt]\n"
    "  quillmere stop                                               stop the resident process\n"
    "  quillmere pause | resume                                     pause / resume every wake on this computer (kept)\n"
    "  quillmere courier on | off                                   deliver into open Claude Code sessions through a\n"
    "                                                               courier (one small model call per wake; on by default)\n"
    "  quillmere trigger create --name <n> --prompt <text | @file> [--team <…>] [--folder <dir>] [--mode <m>]\n"
    "                   [--model <m>] [--each] [--days <n>] <condition…>\n"
    "                                                               when it happens, start a NEW Claude Code session in the\n"
    "                                                               folder with that task (once, or --each time); --mode:\n"
    "                                                               plan | default | dontAsk | acceptEdits | auto, or\n"
    "                                                               bypassPermissions typed on a terminal and confirmed\n"
    "  quillmere trigger list [--team <…>] [--json]  ·  trigger cancel | pause | resume <id> [--team <…>]\n"
    "  quillmere daemon install | uninstall | status [--json]       start the resident process at login and keep it up\n"
    "                                                               (macOS: launchd agent dev.dovralin.quillmere;\n"
    "                                                               Linux: systemd user unit quillmere.service)\n"
    "\n"
    "A condition: kind=ci.finished conclusion=failure,timed_out branch=main commit=3f2a9c1 source=acme/web\n"
    "             kind=push · kind=pr.merged number=42 · kind=issue.moved issue=ACME-88 (kinds: any platform)\n"
    "             kind=test (only a test event: `quillmere test`)\n"
    "             type=workflow_run (GitHub) · type=repo:push (Bitbucket) · type=pipeline (GitLab): `quillmere types`\n"
    "             why=\"…\" hours=24 in=30 (minutes) at=<ISO> ignore=<login> outside-text=true field^=prefix\n";

}  // namespace

// The first line is built at run time because site_url comes from the build's configuration and
// can't be joined into the constant body.
std::string usage_text() {
    // The title line ends with a line feed and usage_body begins with another, so the second line
    // of the text is empty.
    std::string text = "quillmere — Quillmere's local program (";
    text += util::build::site_url;
    text += "/account/quillmere)\n";
    // The body already ends with a line feed, so the unknown-command message in run.cpp, which
    // appends one more, ends with a blank line.
    text += usage_body;
    return text;
}

}  // namespace main
