/*
 * Derives, from the running executable's path, whether this copy can update itself and what the
 * tray's update item says. running_executable computes the path text once. not_installable tests
 * only that string. menu_line combines it with the shared Updates fields, each read under its own
 * lock.
 */
#include "update/state.h"

#include "link/link.h"
#include "util/text.h"

namespace quillmere_app::update {

const std::string& running_executable() {
    // Computed on the first call and kept; a function-local static is initialised only once, even
    // when threads race to it.
    static const std::string path = [] {
        const auto& found = link::executable();
        return found ? util::lossy_utf8(found->native()) : std::string();
    }();
    return path;
}

std::optional<std::filesystem::path> bundle_of(const std::filesystem::path& executable) {
    // Walks up from the executable itself:
    // "/Applications/Quillmere.app/Contents/MacOS/quillmere-app" yields
    // "/Applications/Quillmere.app". The parent check stops at the root, whose parent is itself.
    for (std::filesystem::path at = executable; !at.empty(); at = at.parent_path()) {
        if (at.extension() == ".app") return at;
        if (at.parent_path() == at) break;
    }
    return std::nullopt;
}

std::optional<std::string> not_installable(std::string_view executable) {
    // The order decides the message: a path outside any bundle is reported as a build folder even
    // when it lies under "/Volumes/".
    if (executable.find(".app/Contents/MacOS/") == std::string_view::npos)
        return "This Quillmere runs from a build folder, not an installed app: it doesn't update itself.";
    if (executable.find("/AppTranslocation/") != std::string_view::npos)
        return "Move Quillmere to Applications to update it (macOS runs it from a read-only copy until then).";
    if (executable.starts_with("/Volumes/"))
        return "Quillmere runs from its disk image: drag it to Applications to update it.";
    return std::nullopt;
}

std::optional<std::string> not_installable() { return not_installable(running_executable()); }

MenuLine menu_line(const Updates& updates, std::string_view executable) {
    // The order of tests sets precedence: checking shows only with nothing pending, installing
    // hides an install error, and a copy that cannot update itself shows its reason instead of the
    // install item.
    const auto version = updates.pending_version.get();
    if (!version) {
        if (updates.checking.get()) return {false, "Checking for updates…"};
        return {true, "Check for updates…"};
    }
    if (updates.installing.get()) return {false, "Installing Quillmere " + *version + "…"};
    if (auto reason = not_installable(executable)) return {false, *reason};
    if (auto error = updates.install_error.get()) return {true, "Install Quillmere " + *version + " again (" + *error + ")"};
    return {true, "Install Quillmere " + *version + " and restart"};
}

}  // namespace quillmere_app::update
