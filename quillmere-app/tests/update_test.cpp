/*
 * Tests two functions of the update state. not_installable maps the running executable's path to
 * the reason that copy cannot update itself, or to none. menu_line turns an Updates record and an
 * executable path into the enabled flag and text of the update menu entry. Most cases sit in
 * tables checked in a loop, and each failure is tagged with its path or name. The last test leaves
 * out the path, so the test binary itself is checked, and it runs from a build folder.
 */
#include <gtest/gtest.h>

#include "update/state.h"

namespace {

namespace update = quillmere_app::update;

// An executable inside an app bundle under /Applications: the tables use it wherever the location
// must give no reason.
constexpr const char* installed = "/Applications/Quillmere.app/Contents/MacOS/quillmere-app";
const std::string build_folder =
    "This Quillmere runs from a build folder, not an installed app: it doesn't update itself.";
const std::string translocated =
    "Move Quillmere to Applications to update it (macOS runs it from a read-only copy until then).";
const std::string disk_image = "Quillmere runs from its disk image: drag it to Applications to update it.";

TEST(NotInstallable, TellsWhyACopyCannotUpdateItself) {
    struct Case {
        const char* path;
        std::optional<std::string> reason;
    };
    // "/VolumesX" is not under /Volumes, so that bundle counts as installable. A path without the
    // bundle shape gets the build-folder reason, and so do the MacOS folder itself and the empty
    // path. A translocated path under /Volumes gets the translocation reason, not the disk-image
    // one.
    const Case cases[] = {
        {installed, std::nullopt},
        {"/Users/me/Applications/Quillmere.app/Contents/MacOS/quillmere-app", std::nullopt},
        {"/Volumes/Quillmere/Quillmere.app/Contents/MacOS/quillmere-app", disk_image},
        {"/Volumes/x/AppTranslocation/ABC/d/Quillmere.app/Contents/MacOS/quillmere-app", translocated},
        {"/private/var/folders/AppTranslocation/ABC/d/Quillmere.app/Contents/MacOS/quillmere-app", translocated},
        {"/VolumesX/Quillmere.app/Contents/MacOS/quillmere-app", std::nullopt},
        {"/Volumes/Quillmere/quillmere-app", build_folder},
        {"/work/build/quillmere-app/quillmere-app", build_folder},
        {"/Applications/Quillmere.app/Contents/MacOS", build_folder},
        {"", build_folder},
    };
    for (const Case& c : cases) EXPECT_EQ(update::not_installable(c.path), c.reason) << c.path;
}

TEST(UpdateMenuLine, FollowsTheStateInItsOrder) {
    struct Case {
        const char* name;
        std::optional<std::string> version, error;
        bool checking, installing;
        const char* executable;
        bool enabled;
        std::string text;
    };
    // The order the cases fix: installing wins over location and errors. A location reason wins
    // over a pending version. A pending version keeps the line enabled even while a check runs. An
    // error with no pending version is ignored.
    const Case cases[] = {
        {"idle", std::nullopt, std::nullopt, false, false, installed, true, "Check for updates…"},
        {"checking", std::nullopt, std::nullopt, true, false, installed, false, "Checking for updates…"},
        {"an error without a pending update", std::nullopt, "x", false, false, installed, true, "Check for updates…"},
        {"installing", "0.7.0", "x", true, true, installed, false, "Installing Quillmere 0.7.0…"},
        {"installing from a disk image", "0.7.0", std::nullopt, false, true,
         "/Volumes/Q/Quillmere.app/Contents/MacOS/q", false, "Installing Quillmere 0.7.0…"},
        {"from a disk image", "0.7.0", "x", false, false, "/Volumes/Q/Quillmere.app/Contents/MacOS/q", false,
         disk_image},
        {"pending while a check runs", "0.7.0", std::nullopt, true, false, installed, true,
         "Install Quillmere 0.7.0 and restart"},
        {"after a failed installation", "0.7.0", "The download stopped.", false, false, installed, true,
         "Install Quillmere 0.7.0 again (The download stopped.)"},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh Updates, so no value set for an earlier case leaks into
        // it.
        update::Updates updates;
        updates.pending_version.set(c.version);
        updates.install_error.set(c.error);
        updates.checking.set(c.checking);
        updates.installing.set(c.installing);
        EXPECT_EQ(update::menu_line(updates, c.executable), (update::MenuLine{c.enabled, c.text})) << c.name;
    }
}

TEST(UpdateMenuLine, ThisBuildRunsFromABuildFolder) {
    update::Updates updates;
    updates.pending_version.set("0.7.0");
    EXPECT_EQ(update::menu_line(updates), (update::MenuLine{false, build_folder}));
    // The default executable is this test binary, which is why the line above expects the
    // build-folder text.
    EXPECT_NE(update::running_executable().find("quillmere_app_tests"), std::string::npos);
}

}  // namespace
