/*
 * Derives the tray's content from the stored status: the head and detail lines, the needs-you
 * rows, the new-team offers, the full menu and the icon's look. `menu` puts `status_lines`,
 * `needs_lines` and `new_space_lines` together with fixed rows, and `look` maps the status's
 * "mark" to an image and tooltip. Every function reads only its arguments, so the result depends
 * on the status and `now` alone. Having no status at all means the background process cannot be
 * reached, which gets its own head line and a disabled pause item.
 */
#include "tray/tray.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "assets/config.h"
#include "util/addresses.h"

namespace quillmere_app::tray {

namespace {

using Rows = std::vector<const Json*>;

// The elements of an array member; none when it is missing or not an array.
Rows rows_of(const Json& object, std::string_view key) {
    // The rows point into `object`, so they are valid only while that JSON lives.
    Rows rows;
    const Json* list = util::field(object, key);
    if (list == nullptr || !list->is_array()) return rows;
    for (const Json& row : *list) rows.push_back(&row);
    return rows;
}

std::optional<std::string> non_empty_text(const Json& object, std::string_view key) {
    auto value = util::as_str(util::field(object, key));
    if (value && value->empty()) return std::nullopt;
    return value;
}

// A count: a JSON whole number that is not negative, else 0.
std::uint64_t count_of(const Json& object, std::string_view key) {
    // A missing value or one that is not a whole number counts as 0.
    return util::as_u64(util::field(object, key)).value_or(0);
}

bool is_set(const Json& object, std::string_view key) { return util::json_set(object, key); }

bool has_state(const Json& row, std::string_view state) { return util::as_str(util::field(row, "state")) == state; }

// A space whose state is "ended" is left out, though `needs_lines` still offers to sign it in
// again.
Rows live_spaces(const Json& status) {
    Rows live;
    for (const Json* row : rows_of(status, "spaces"))
        if (!has_state(*row, "ended")) live.push_back(row);
    return live;
}

// The checks run in priority order: no live space reads not signed in, paused beats offline, and
// any offline row beats the count. Two live spaces give "connected to 2 teams".
std::string head_line(const Json& status, const Rows& live) {
    if (live.empty()) return "Quillmere · not signed in";
    if (is_set(status, "paused")) return fmt::format("Quillmere · wakes paused on this {}", config::computer);
    for (const Json* row : live)
        if (has_state(*row, "offline")) return "Quillmere · offline, reconnecting";
    return "Quillmere · connected to " + std::to_string(live.size()) + (live.size() == 1 ? " team" : " teams");
}

std::optional<std::string> waiting_part(const Json& status, const Rows& live) {
    if (live.empty()) return std::nullopt;
    std::uint64_t count = 0;
    // The "waits" object wins when present. A zero "mine" is shown only when "known" is true;
    // otherwise the part is left out.
    if (const Json* waits = util::field(status, "waits"); waits != nullptr && waits->is_object()) {
        count = count_of(*waits, "mine");
        if (count == 0 && !util::json_true(*waits, "known")) return std::nullopt;
    } else {
        // Without a "waits" object, "held" is summed over the live spaces: held 1 and held 2 give
        // "3 agents waiting".
        for (const Json* row : live) count += count_of(*row, "held");
    }
    if (count == 0) return "No agent waiting";
    if (count == 1) return "1 agent waiting";
    return std::to_string(count) + " agents waiting";
}

std::optional<std::string> last_wake_part(const Json& status, std::time_t now) {
    const auto at_ms = util::as_i64(util::field(status, "lastWakeAt"));
    if (!at_ms) return std::nullopt;
    static constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The milliseconds are dropped by integer division: 1500 gives 1 second.
    const std::time_t at = static_cast<std::time_t>(*at_ms / 1000);
    const std::time_t today = now < 0 ? 0 : now;
    std::tm wake{}, current{};
    if (::localtime_r(&at, &wake) == nullptr || ::localtime_r(&today, &current) == nullptr) return std::nullopt;
    // A wake on the same local day shows its time, such as "last wake 09:05". An earlier day shows
    // its date, such as "last wake 5 Mar".
    if (wake.tm_year == current.tm_year && wake.tm_yday == current.tm_yday)
        return fmt::format("last wake {:02}:{:02}", wake.tm_hour, wake.tm_min);
    return fmt::format("last wake {} {}", wake.tm_mday, months[static_cast<std::size_t>(wake.tm_mon)]);
}

// The label of a space row: "Personal", its name, its slug or its id.
std::string space_label(const Json& row) {
    // The label falls back in this order: "Personal" for the personal space, then the name, then
    // the slug, then the raw space id.
    const std::string space = util::json_str(row, "space");
    if (space == "personal") return "Personal";
    if (auto name = non_empty_text(row, "name")) return *name;
    if (auto slug = non_empty_text(row, "slug")) return *slug;
    return space;
}

MenuLine attention_line(const Json& entry) {
    const std::string id = "attn:" + util::json_str(entry, "id");
    const std::string what = util::json_str(entry, "what");
    static constexpr std::array<std::string_view, 6> openable = {"held",           "approval",       "open_idle",
                                                                 "resume_failed", "trigger_failed", "trigger_approval"};
    // These kinds can be opened as a session, so their row says "open it". Clicking the row gives
    // `attn:{id}`, and the menu code looks that id up.
    if (std::ranges::find(openable, what) != openable.end())
        return {id, session_name(entry) + " needs you — open it"};
    if (what == "store") return {id, "Signed in with another Quillmere — nothing was ended"};
    // This row carries the id "restart" instead of an attention id, so clicking it restarts the
    // application.
    if (what == "keychain") return {"restart", "Quillmere can’t read the keychain — restart Quillmere"};
    return {id, session_name(entry) + " needs you"};
}

MenuLine loop_paused_line(const Json& row) {
    const auto why = non_empty_text(row, "why");
    const std::string label = why ? "“" + *why + "”" : session_name(row);
    // Clicking opens the waiting page at the subscription's id. The label is its quoted "why",
    // else the session name.
    return {"open:/waiting?sub=" + util::json_str(row, "id"), label + " paused — it woke too often"};
}

bool spaces_missing_or_empty(const Json& status) {
    const Json* spaces = util::field(status, "spaces");
    return spaces == nullptr || !spaces->is_array() || spaces->empty();
}

MenuItem separator() { return {.kind = ItemKind::separator, .enabled = false}; }

}  // namespace

StatusLines status_lines(const std::optional<Json>& status, std::time_t now) {
    if (!status) return {"Quillmere · can’t reach its background process", std::nullopt};
    const Rows live = live_spaces(*status);
    std::optional<std::string> detail;
    for (auto part : {waiting_part(*status, live), last_wake_part(*status, now)}) {
        if (!part) continue;
        // The parts are joined with " · ", for example "2 agents waiting · last wake 09:05".
        detail = detail ? *detail + " · " + *part : *part;
    }
    return {head_line(*status, live), detail};
}

std::vector<MenuLine> needs_lines(const Json& status) {
    std::vector<MenuLine> lines;
    // A failed sign-in for a known space retries that space with "connect:{space}"; otherwise the
    // retry uses the plain "login".
    if (const Json* failed = util::field(status, "loginFailed"); failed != nullptr && failed->is_object()) {
        const auto space = non_empty_text(*failed, "space");
        lines.push_back({space ? "connect:" + *space : "login", "Sign-in didn’t finish — try again…"});
    }
    // Only attention rows are checked against each other for duplicate ids. Since every keychain
    // entry maps to "restart", at most one restart row appears.
    const std::size_t attention_from = lines.size();
    for (const Json* entry : rows_of(status, "attention")) {
        MenuLine line = attention_line(*entry);
        const auto same_id = [&](const MenuLine& other) { return other.id == line.id; };
        if (std::find_if(lines.begin() + static_cast<std::ptrdiff_t>(attention_from), lines.end(), same_id) ==
            lines.end())
            lines.push_back(std::move(line));
    }
    for (const Json* row : rows_of(status, "spaces")) {
        if (has_state(*row, "ended"))
            lines.push_back({"connect:" + util::json_str(*row, "space"),
                             "Signed out of " + space_label(*row) + " — sign in again…"});
    }
    for (const Json* row : rows_of(status, "subscriptions")) {
        if (!is_set(*row, "ended") && is_set(*row, "paused")) lines.push_back(loop_paused_line(*row));
    }
    if (const Json* waits = util::field(status, "waits")) {
        for (const Json* row : rows_of(*waits, "pausedElsewhere")) lines.push_back(loop_paused_line(*row));
    }
    // At most four rows are kept, and the earliest kinds win: a sign-in failure, then attention,
    // then ended spaces, then paused subscriptions.
    if (lines.size() > 4) lines.resize(4);
    return lines;
}

std::vector<MenuLine> new_space_lines(const Json& status) {
    std::vector<MenuLine> lines;
    for (const Json* row : rows_of(status, "newSpaces")) {
        const auto id = util::as_str(util::field(*row, "id"));
        // Only rows marked "new" with a string id are offered; the label falls back from the name
        // to the id.
        if (!util::json_true(*row, "new") || !id) continue;
        if (*id == "personal") {
            lines.push_back({"connect:personal", "Personal — Connect…"});
        } else {
            lines.push_back({"connect:" + *id, "New team: " + non_empty_text(*row, "name").value_or(*id) + " — Connect…"});
        }
    }
    return lines;
}

std::string session_name(const Json& record) {
    if (const Json* agent = util::field(record, "agent")) {
        if (auto name = non_empty_text(*agent, "name")) return *name;
    }
    if (auto folder = util::as_str(util::field(record, "folder"))) {
        // Trailing slashes go first, so "/home/u/proj/" gives "proj". A path with nothing after
        // its last slash falls through to "A session".
        std::string_view path = util::without_trailing_slashes(*folder);
        const auto slash = path.rfind('/');
        if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
        if (!path.empty()) return std::string(path);
    }
    return "A session";
}

std::vector<MenuItem> menu(const std::optional<Json>& status, const update::MenuLine& update_line, std::time_t now) {
    std::vector<MenuItem> items;
    const StatusLines top = status_lines(status, now);
    items.push_back({.id = "head", .text = top.head, .enabled = false});
    if (top.detail) items.push_back({.id = "sub", .text = *top.detail, .enabled = false});
    if (status) {
        const auto needs = needs_lines(*status);
        const auto new_spaces = new_space_lines(*status);
        const bool sign_in = spaces_missing_or_empty(*status);
        // The separator appears only when the section under it has at least one row.
        if (!needs.empty() || !new_spaces.empty() || sign_in) items.push_back(separator());
        for (const MenuLine& line : needs) items.push_back({.id = line.id, .text = line.text, .attention_image = true});
        for (const MenuLine& line : new_spaces) items.push_back({.id = line.id, .text = line.text});
        // The sign-in row appears when "spaces" is missing, is not an array, or is empty.
        if (sign_in) items.push_back({.id = "login", .text = "Sign in with Dovralin…"});
    }
    items.push_back(separator());
    items.push_back({.id = "open:/", .text = "Open Quillmere"});
    // Pausing needs a status to flip, so the item is disabled without one; its check mark follows
    // "paused".
    items.push_back({.id = "pause",
                     .text = fmt::format("Pause wakes on this {}", config::computer),
                     .kind = ItemKind::check,
                     .enabled = status.has_value(),
                     .checked = status && is_set(*status, "paused")});
    items.push_back({.id = "settings", .text = "Quillmere settings on " + util::site_host()});
    items.push_back(separator());
    // The id is chosen by the line's "Install" prefix, so a click maps either to installing the
    // update or to checking for one.
    items.push_back({.id = update_line.text.starts_with("Install") ? "update" : "check_updates",
                     .text = update_line.text,
                     .enabled = update_line.enabled});
    items.push_back({.id = "quit", .text = "Quit Quillmere"});
    return items;
}

Look look(const std::optional<Json>& status) {
    // A missing status or "mark" counts as "down" (Not running). Any mark not listed below shows
    // as Offline, using the same grey image.
    const std::string mark =
        status ? util::as_str(util::field(*status, "mark")).value_or("down") : std::string("down");
    if (mark == "paused") return {"tray-paused.png", fmt::format("Quillmere — Paused on this {}", config::computer)};
    if (mark == "connected") return {"tray-connected.png", "Quillmere — Connected"};
    if (mark == "needs_you") return {"tray-needs-you.png", "Quillmere — Needs you"};
    if (mark == "down") return {"tray-offline.png", "Quillmere — Not running"};
    return {"tray-offline.png", "Quillmere — Offline"};
}

}  // namespace quillmere_app::tray
