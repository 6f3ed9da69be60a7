#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "local/request.h"
#include "main/commands.h"
#include "oauth/login.h"
#include "oauth/token_response.h"
#include "util/addresses.h"
#include "util/env.h"
#include "util/identity.h"
#include "util/text.h"

namespace main {

namespace {

// The arguments of op "adopt" for one granted space.
util::Json adopt_args(const oauth::SpaceTokens& tokens, const std::string& site, const std::string& install) {
    util::Json args = util::Json::object();
    args["grant"] = oauth::grant_record(tokens, site, install);
    args["refreshToken"] = tokens.refresh_token;
    args["accessToken"] = tokens.access_token;
    args["expiresAt"] = tokens.valid_until;
    return args;
}

// "Name (id)", or the bare id when the space has no name.
std::string signed_in_label(const oauth::SpaceTokens& space) {
    return space.name.empty() ? space.space : fmt::format("{} ({})", space.name, space.space);
}

// The line that gives an agent a team's MCP server. The slug (or id) comes
// from the service: quoted for the shell it is pasted into.
std::string team_mcp_line(const oauth::SpaceTokens& space) {
    const std::string id = space.slug.empty() ? space.space : space.slug;
    return fmt::format("claude mcp add {} -- npx -y @dovralin/quillmere mcp --team {}",
                       util::shell_quote("quillmere-" + id), util::shell_quote(id));
}

}  // namespace

std::string signed_in_text(const std::vector<oauth::SpaceTokens>& spaces, const std::string& install) {
    std::vector<std::string> labels;
    bool personal = false;
    for (const auto& space : spaces) {
        labels.push_back(signed_in_label(space));
        personal = personal || space.space == "personal";
    }
    std::string text = fmt::format("Signed in: {}, on this computer as “{}”.\n", fmt::join(labels, ", "), install);
    text += "Add Quillmere to Claude Code (each line gives an agent one space; without --team it is your Personal "
            "space):\n";
    if (personal) text += "  claude mcp add quillmere -- npx -y @dovralin/quillmere mcp\n";
    for (const auto& space : spaces) {
        if (space.space != "personal") text += "  " + team_mcp_line(space) + "\n";
    }
    if (personal) {
        text += "Try it in a minute: in Claude Code, ask it to “wait for a Quillmere test event”, then run: npx -y "
                "@dovralin/quillmere test\n";
    }
    return text;
}

// quillmere login [--team T] [--no-browser]: signs in here, then hands each
// granted space to the resident.
Command login_command(const ParsedArgs& args) {
    // As typed: the ask trims it, the open line shows it as it was given.
    std::optional<std::string> typed = opt(args.options, "--team");
    if (!typed) typed = util::env_var("QUILLMERE_TEAM");
    const std::string asked = typed.value_or("");
    const bool open = !flag(args.options, "--no-browser") && !util::env_var("QUILLMERE_NO_BROWSER");
    const std::string site = util::site_url();
    const oauth::LoginAsk ask = oauth::ask_for_team(asked);
    auto on_url = [asked, open](const std::string& url) { oauth::print_open_line(asked, open, url); };

    auto signed_in = co_await oauth::login(site, ask, on_url, false, open);
    if (!signed_in) co_return fail(signed_in.error().message);

    const std::string install = util::install_id();
    for (const auto& tokens : *signed_in) {
        util::Json adopt = adopt_args(tokens, site, install);
        const util::Result<util::Json> kept = co_await local::request("adopt", std::move(adopt));
        if (!kept) co_return fail(kept.error());
    }
    print_out(signed_in_text(*signed_in, install));
    co_return 0;
}

}  // namespace main
