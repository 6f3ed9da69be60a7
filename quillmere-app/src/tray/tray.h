#pragma once
// What the tray shows for a status report: its image and tooltip, and every
// row of its menu. Drawing them is the desktop's part.

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "link/json.h"
#include "update/state.h"

namespace quillmere_app::tray {

// A menu line: the item's id and its text.
struct MenuLine {
    std::string id;
    std::string text;
    bool operator==(const MenuLine&) const = default;
};

struct StatusLines {
    std::string head;
    std::optional<std::string> detail;
};

// The two top lines of the menu. `now` (seconds since the epoch) decides
// whether the last wake shows as a time of today or as a day.
StatusLines status_lines(const std::optional<Json>& status, std::time_t now = std::time(nullptr));
// What needs the person, at most 4 lines.
std::vector<MenuLine> needs_lines(const Json& status);
// The spaces the person may connect.
std::vector<MenuLine> new_space_lines(const Json& status);
// The display name of a session record: its agent's name, else its folder's
// last part, else "A session".
std::string session_name(const Json& record);

enum class ItemKind { item, check, separator };

struct MenuItem {
    std::string id;  // empty for a separator
    std::string text;
    ItemKind kind = ItemKind::item;
    bool enabled = true;
    bool checked = false;
    bool attention_image = false;  // shows "menu-attention-dot.png"
    bool operator==(const MenuItem&) const = default;
};

// The whole menu, rebuilt from the status (none: the resident cannot be
// reached) and the update item's line.
std::vector<MenuItem> menu(const std::optional<Json>& status, const update::MenuLine& update_line,
                           std::time_t now = std::time(nullptr));

struct Look {
    std::string image;    // the name of one of the compiled-in tray images
    std::string tooltip;
    bool operator==(const Look&) const = default;
};

// The icon's image and tooltip for the status.
Look look(const std::optional<Json>& status);

// The attention dot of the menu's attention lines.
inline constexpr const char* attention_image = "menu-attention-dot.png";

}  // namespace quillmere_app::tray
