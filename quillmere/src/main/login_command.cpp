#include <cstdio>

#include <fmt/format.h>

#include "local/client.h"
#include "main/commands.h"
#include "oauth/login.h"
#include "resident/token_response.h"
#include "util/addresses.h"
#include "util/env.h"
#include "util/identity.h"
#include "util/text.h"

namespace main {

namespace {

// The arguments of op "adopt" for one granted space.
util::Json adopt_args(const resident::SpaceTokens& tokens, const std::string& site, const std::string& install) {
    util::Json args = util::Json::object();
    args["grant"] = resident::grant_record(tokens, site, install);
    args["refreshToken"] = tokens.refresh_token;
    args["accessToken"] = tokens.access_token;
    args["expiresAt"] = tokens.valid_until;
    return args;
}

}  // namespace

// quillmere login [--team T] [--no-browser]: signs in here, then hands each
// granted space to the resident.
Command login_command(const ParsedArgs& args) {
    std::string typed;
    if (auto team = opt(args.options, "--team")) typed = *team;
    else if (auto from_env = util::env_var("QUILLMERE_TEAM")) typed = *from_env;
    typed = util::trim(typed);
    const bool open = !flag(args.options, "--no-browser") && !util::env_var("QUILLMERE_NO_BROWSER");
    const std::string site = util::site_url();
    const oauth::LoginAsk ask = oauth::ask_for_team(typed);
    auto on_url = [typed, open](const std::string& url) { oauth::print_open_line(typed, open, url); };

    auto signed_in = co_await oauth::login(site, ask, on_url, false, open);
    if (!signed_in) co_return fail(signed_in.error().message);

    auto conn = co_await local::connect_or_start();
    if (!conn) co_return fail(conn.error());
    const std::string install = util::install_id();
    for (const auto& tokens : *signed_in) {
        util::Json adopt = adopt_args(tokens, site, install);
        auto kept = co_await local::call(*conn, "adopt", std::move(adopt));
        if (!kept) co_return fail(kept.error());
        const std::string line = fmt::format("Signed in to {}.\n", space_label(tokens.space));
        std::fwrite(line.data(), 1, line.size(), stdout);
    }
    co_return 0;
}

}  // namespace main
