/*
 * Tests util/env.h through the process environment, which ScopedEnv sets for one scope, and
 * through TempHome folders. It covers trimming and rejection of settings, whole-number parsing
 * with a fallback, where the data folder goes and with what mode, the text of file stamps, and the
 * program's own identity.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "util/env.h"
#include "util/text.h"

using testing_support::ScopedEnv;
using testing_support::TempHome;

namespace {

const char* const kVar = "QUILLMERE_TEST_SETTING";

// Masks to the permission, setuid, setgid and sticky bits so the file-type bits stay out of the
// comparison.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(Env, VarIsTrimmedAndBlankOrInvalidCountsAsUnset) {
    struct Case { std::optional<std::string> raw; std::optional<std::string> value; };
    // Blank includes Unicode spaces such as U+00A0 and U+3000, which are trimmed like ASCII ones;
    // a value with an invalid UTF-8 byte counts as unset.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {" \t\n ", std::nullopt},
        {"\u00A0\u00A0", std::nullopt},
        {"  /tmp/x y  ", "/tmp/x y"},
        {"\u00A0abc\u3000", "abc"},
        {"a\xff", std::nullopt},
    };
    for (const auto& c : cases) {
        ScopedEnv env(kVar, c.raw);
        EXPECT_EQ(util::env_var(kVar), c.value) << c.raw.value_or("<unset>");
    }
}

TEST(Env, WholeNumberSettings) {
    struct Case { std::optional<std::string> raw; std::int64_t value; };
    // Only an optionally signed decimal that fits in int64 parses; one past INT64_MAX, fractions,
    // suffixes, inner spaces, doubled signs, hex and empty or unset values all give the fallback
    // 77.
    const Case cases[] = {
        {"250", 250}, {"+250", 250}, {" 250\n", 250}, {"\u00A0250\u00A0", 250},
        {"-5", -5}, {"0", 0}, {"-9223372036854775808", INT64_MIN},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", 77}, {"2.5", 77}, {"5s", 77}, {"+", 77}, {"-", 77},
        {"+-5", 77}, {"--5", 77}, {"1 000", 77}, {"0x10", 77}, {"", 77}, {std::nullopt, 77},
    };
    for (const auto& c : cases) {
        ScopedEnv env(kVar, c.raw);
        EXPECT_EQ(util::env_ms(kVar, 77), c.value) << c.raw.value_or("<unset>");
    }
}

TEST(Env, DataDirCreatesMissingFolderPrivate) {
    TempHome home;
    const auto dir = home.path() / "a" / "b";
    // Surrounding spaces are trimmed and both missing levels get created; the mode is checked only
    // for the last one.
    ScopedEnv env("QUILLMERE_HOME", "  " + dir.string() + " ");
    EXPECT_EQ(util::data_dir(), dir);
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(util::socket_path(), dir / "quillmere.sock");
}

TEST(Env, DataDirKeepsModeOfExistingFolder) {
    TempHome home;
    // Here data_dir() is expected to resolve to the TempHome folder itself, and an existing folder
    // keeps 0755 rather than being narrowed to 0700.
    chmod(home.path().c_str(), 0755);
    EXPECT_EQ(util::data_dir(), home.path());
    EXPECT_EQ(mode_of(home.path()), 0755u);
}

TEST(Env, DataDirDefaultsUnderHome) {
    TempHome home;
    // An all-blank QUILLMERE_HOME counts as unset, so HOME decides the folder.
    ScopedEnv blank("QUILLMERE_HOME", "   ");
    ScopedEnv user_home("HOME", home.str());
    const auto expected = home.path() / "Library" / "Application Support" / "Quillmere";
    EXPECT_EQ(util::data_dir(), expected);
    EXPECT_EQ(mode_of(expected), 0700u);
}

TEST(Env, DataDirWithoutHomeIsUnderWorkingDirectory) {
    TempHome home;
    ScopedEnv unset_qm("QUILLMERE_HOME", std::nullopt);
    ScopedEnv unset_home("HOME", std::nullopt);
    const auto old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(home.path());
    const auto dir = util::data_dir();
    // The working directory is restored right after the call, before any expectation can fail; the
    // returned path stays relative to ".".
    std::filesystem::current_path(old_cwd);
    EXPECT_EQ(dir, std::filesystem::path(".") / "Library" / "Application Support" / "Quillmere");
    EXPECT_TRUE(std::filesystem::is_directory(home.path() / "Library/Application Support/Quillmere"));
}

TEST(Env, FileStampChangesWithModificationTime) {
    TempHome home;
    const auto file = home.file("f");
    testing_support::write_file(file, "one");
    const auto first = util::file_stamp(file);
    ASSERT_TRUE(first);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The stamp reads device:inode:size:seconds.nanoseconds, with size 3 for "one".
    EXPECT_EQ(*first, std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":3:" +
                          std::to_string(st.st_mtim.tv_sec) + "." +
                          std::to_string(st.st_mtim.tv_nsec));

    // Same size, same inode, rewritten in place: only the time tells them apart.
    testing_support::write_file(file, "two");
    // UTIME_OMIT leaves the access time alone; the modification time becomes 1600000000 s and 5
    // ns, and the nanoseconds print without zero padding, hence ".5".
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1'600'000'000, 5}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    const auto second = util::file_stamp(file);
    ASSERT_TRUE(second);
    EXPECT_NE(*first, *second);
    EXPECT_TRUE(second->ends_with(":3:1600000000.5")) << *second;

    EXPECT_EQ(util::file_stamp(home.file("missing")), std::nullopt);
}

TEST(Env, ProgramIdentity) {
    const auto info = util::exe_info();
    EXPECT_EQ(info.path, std::filesystem::canonical("/proc/self/exe").string());
    EXPECT_EQ(info.stamp, util::file_stamp(info.path));
    EXPECT_TRUE(info.stamp);
    EXPECT_EQ(util::program_command(), util::shell_quote(info.path));
    EXPECT_EQ(util::build_kind(), "release");
}

TEST(Env, NowIsWallClock) {
    const auto before = static_cast<std::uint64_t>(time(nullptr)) * 1000;
    const auto now = util::now_ms();
    EXPECT_GE(now, before);
    // before is the current second truncated to milliseconds, so now can't be below it; two
    // seconds of slack covers that truncation and scheduling.
    EXPECT_LT(now, before + 2000);
}

}  // namespace
