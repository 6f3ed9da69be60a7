#pragma once
// The tray icon on Linux: one Ayatana indicator whose image, title and menu
// follow the status.

#include <functional>
#include <optional>
#include <string>

#include "link/json.h"
#include "update/state.h"
#include "util/result.h"

namespace quillmere_app::tray {

// What a click on a menu item with that id does.
using OnMenu = std::function<void(const std::string& id)>;
// The update item's line at the time of drawing.
using UpdateLine = std::function<update::MenuLine()>;

// Creates the indicator with the grey image, the title "Quillmere" and the
// menu for no status; main thread, once.
util::Result<void> build(OnMenu on_menu, UpdateLine update_line);

// Redraws image, title and menu from the status (none: not running); main
// thread only, a no-op before `build`.
void update(const std::optional<Json>& status);

}  // namespace quillmere_app::tray
