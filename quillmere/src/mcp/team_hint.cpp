/*
 * Builds the sentence naming the space that a connection or a command is for, using only the
 * status report's "spaces" rows that have no "ended" mark. A team gets one sentence, labelled by
 * its row's name. For Personal the sentence also says when Personal itself isn't signed in, lists
 * the live teams, and shows how to reach the first of them with --team.
 */
#include "mcp/team_hint.h"

#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/text.h"

namespace mcp {
namespace {

// Empty for a missing or non-string field, so callers compare against "" instead of checking
// whether the field is there.
std::string text_of(const util::Json& row, std::string_view key) {
    return util::as_str(util::field(row, key)).value_or("");
}

// The rows of the spaces that are still signed in.
std::vector<util::Json> live_spaces(const util::Json& status) {
    std::vector<util::Json> rows;
    const util::Json* spaces = util::field(status, "spaces");
    if (!spaces || !spaces->is_array()) return rows;
    for (const util::Json& row : *spaces) {
        if (!util::json_set(row, "ended")) rows.push_back(row);
    }
    return rows;
}

// The slug when there is one, else the space id.
std::string row_id(const util::Json& row) {
    std::string slug = text_of(row, "slug");
    return slug.empty() ? text_of(row, "space") : slug;
}

std::string team_label(std::string_view team, const std::vector<util::Json>& rows) {
    // The first row whose space id or slug equals `team` decides. Its name is shown only when
    // non-empty and different: name "Acme Inc" for team "acme" gives "team Acme Inc (acme)";
    // otherwise the result is just "team acme".
    for (const util::Json& row : rows) {
        if (text_of(row, "space") != team && row_id(row) != team) continue;
        const std::string name = text_of(row, "name");
        if (!name.empty() && name != team) return fmt::format("team {} ({})", name, team);
        break;
    }
    return fmt::format("team {}", team);
}

}  // namespace

std::string team_hint(std::string_view team, const util::Json& status, bool for_connection) {
    const std::vector<util::Json> rows = live_spaces(status);
    if (team != "personal") {
        const std::string label = team_label(team, rows);
        return for_connection ? fmt::format("This connection is {}.", label)
                              : fmt::format("This command is for {}.", label);
    }
    std::string text = for_connection ? "This connection is Personal."
                                      : "Without --team, commands and `quillmere mcp` are for your Personal space.";
    bool personal = false;
    std::vector<const util::Json*> teams;
    for (const util::Json& row : rows) {
        // A row without a string space never equals "personal", so it is listed among the teams.
        if (util::as_str(util::field(row, "space")) == "personal") {
            personal = true;
        } else {
            teams.push_back(&row);
        }
    }
    // The login hint appears only when no live row is the Personal space.
    if (!personal) text += " Personal isn't signed in on this computer: run npx -y @dovralin/quillmere login.";
    if (teams.empty()) return text;

    std::vector<std::string> entries;
    for (const util::Json* row : teams) {
        const std::string id = row_id(*row);
        const std::string name = text_of(*row, "name");
        // An entry reads "slug (name)" only when the name adds something beyond the id.
        entries.push_back(!name.empty() && name != id ? fmt::format("{} ({})", id, name) : id);
    }
    // Slugs come from the service: quoted where they stand in a command to paste.
    const std::string first = row_id(*teams.front());
    text += fmt::format(" Your teams: {} — add `--team {}` to wait for its events", fmt::join(entries, ", "),
                        util::shell_quote(first));
    // Only the connection wording adds the command that registers a second server for the first
    // team, named quillmere-<slug>; both parts are shell-quoted.
    if (for_connection) {
        text += fmt::format(" (another connection: claude mcp add {} -- npx -y @dovralin/quillmere mcp --team {}).",
                            util::shell_quote("quillmere-" + first), util::shell_quote(first));
    } else {
        text += ".";
    }
    return text;
}

}  // namespace mcp
