/*
 * Checks the built application bundle against the build's own outputs. The folder named by
 * QUILLMERE_APP_BUNDLE must hold both executables and the icons, and its program must be
 * byte-identical to QUILLMERE_APP_PROGRAM. The archive named by QUILLMERE_APP_RELEASE must unpack
 * through the updater into the same tree. The second test then starts the unpacked program against
 * a fixture resident and waits for its watch stream.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "process_support.h"
#include "support/update_support.h"
#include "update/state.h"
#include "update/unpack.h"

namespace {

using namespace desktop_testing;
namespace fs = std::filesystem;
namespace update = quillmere_app::update;

// An unset variable gives an empty path, so the filename checks that follow fail instead of the
// test crashing.
fs::path from_env(const char* name) {
    const char* value = std::getenv(name);
    return value ? fs::path(value) : fs::path();
}

// True only for a regular file its owner may execute; a missing path fails stat and counts as
// false.
bool executable(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR) != 0;
}

TEST(Bundle, TheBuildMakesTheInstalledLayout) {
    const fs::path bundle = from_env("QUILLMERE_APP_BUNDLE");
    ASSERT_EQ(bundle.filename(), "Quillmere.app");
    const fs::path app = bundle / "Contents/MacOS/quillmere-app";
    EXPECT_TRUE(executable(app));
    EXPECT_TRUE(executable(bundle / "Contents/MacOS/quillmere"));
    EXPECT_EQ(testing_support::read_file(app), testing_support::read_file(from_env("QUILLMERE_APP_PROGRAM")));
    for (const char* icon : {"32x32.png", "128x128.png", "128x128@2x.png", "icon.png"}) {
        EXPECT_TRUE(testing_support::read_file(bundle / "Contents/Resources" / icon).starts_with("\x89PNG")) << icon;
    }
    EXPECT_EQ(update::not_installable(app.native()), std::nullopt) << "a copy of this folder updates itself";
}

TEST(Bundle, TheReleaseArchiveUnpacksIntoABundleThatStarts) {
    const fs::path archive = from_env("QUILLMERE_APP_RELEASE");
    EXPECT_TRUE(archive.filename().native().starts_with("quillmere-app-0.6.9-linux-")) << archive;
    testing_support::TempHome home;
    const fs::path opt = home.file("opt");
    fs::create_directories(opt);
    // The updater's own unpacking, which accepts nothing outside Quillmere.app/.
    const auto unpacked = update::unpack(testing_support::read_file(archive), opt);
    ASSERT_TRUE(unpacked) << unpacked.error();
    EXPECT_EQ(app_testing::snapshot(*unpacked), app_testing::snapshot(from_env("QUILLMERE_APP_BUNDLE")));

    auto fake = fixture_resident(home.path());
    testing_support::ScopedEnv program("QUILLMERE_APP_PROGRAM", (*unpacked / "Contents/MacOS/quillmere-app").native());
    AppProcess started(home.path());
    // The started app must open exactly one watch stream to the fake within 20 s; its stderr is
    // shown if not.
    EXPECT_TRUE(spin_until([&] { return fake->streams() == 1; }, 20s)) << started.stderr_text();
}

}  // namespace
