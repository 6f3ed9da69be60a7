#include "main/commands.h"

#include "hook/install.h"

namespace main {

Command hooks_command(bool install, std::optional<std::string> settings, bool yes, std::optional<std::string> only) {
    std::optional<std::filesystem::path> file;
    if (settings) file = *settings;
    co_return hook::hooks_command(install, file, yes, only);
}

}  // namespace main
