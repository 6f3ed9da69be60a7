#include "main/commands.h"

namespace main {

// Stand-in until the hooks installer lands: it replaces this body with
// hook::hooks_command.
Command hooks_command(bool /*install*/, std::optional<std::string> /*settings*/, bool /*yes*/,
                      std::optional<std::string> /*only*/) {
    co_return not_available_yet("quillmere hooks");
}

}  // namespace main
