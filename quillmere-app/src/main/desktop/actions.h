#pragma once
// What the tray menu's items do.

#include <string>

namespace quillmere_app {

struct Shell;

// The action of a click on the item with that id (main thread).
void on_menu(Shell& shell, const std::string& id);

}  // namespace quillmere_app
