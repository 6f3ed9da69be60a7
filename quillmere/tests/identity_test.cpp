/*
 * Checks the identity helpers and the child-process runner. clean_name and without_local_suffix
 * shape text, and host_name prefers the QUILLMERE_HOSTNAME setting over the system host name.
 * install_id builds a host part plus a short random part, stores it in the home's install file and
 * reads it back on later calls. Each install_id test gets its own TempHome, so no stored id leaks
 * between cases, and each ScopedEnv holds its setting only for its own scope. The platform tests
 * run /bin/sh scripts through run_capture and check output, errors, exit status, signal handling
 * and the descriptors the child inherits.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <regex>
#include <set>
#include <sstream>

#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "util/identity.h"
#include "util/platform.h"

using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempHome;
using testing_support::write_file;

namespace {

TEST(Identity, CleanName) {
    // Each case gives an input, a limit n in characters and the expected result: control
    // characters (newline, tab, DEL and the C1 range) are dropped, the text is cut to n
    // characters, and an invalid byte is replaced rather than dropped.
    struct Case { std::string in; std::size_t n; std::string out; };
    // In the accented case the cut keeps seven characters, é and ’ included, which is ten bytes; a
    // cut at seven bytes would have split the apostrophe.
    const Case cases[] = {
        {"Studio\nMac", 80, "StudioMac"},
        {"tab\there\x7f", 80, "tabhere"},
        {"c1\u0085\u009f gone", 80, "c1 gone"},
        {std::string(100, 'x'), 80, std::string(80, 'x')},
        {"émile’s Mac", 7, "émile’s"},  // counted by characters
        {"\n\r\t", 80, ""},
        {"any", 0, ""},
        {"bad\xff", 80, "bad\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(util::clean_name(c.in, c.n), c.out) << c.in;
}

// Every trailing .local is removed, not just one, while a longer label such as .localdomain is
// left whole; a name made only of the suffix ends up empty.
TEST(Identity, LocalSuffix) {
    EXPECT_EQ(util::without_local_suffix("studio.local"), "studio");
    EXPECT_EQ(util::without_local_suffix("studio.local.local"), "studio");
    EXPECT_EQ(util::without_local_suffix("studio.localdomain"), "studio.localdomain");
    EXPECT_EQ(util::without_local_suffix(".local.local"), "");
}

TEST(Identity, HostNameSettingAndFallbackToSystem) {
    {
        // Blanks and the trailing newline around the setting are trimmed before it is used.
        ScopedEnv env("QUILLMERE_HOSTNAME", "  build-07 \n");
        EXPECT_EQ(util::host_name(), "build-07");
    }
    ScopedEnv unset("QUILLMERE_HOSTNAME", std::nullopt);
    char buffer[256] = {};
    ASSERT_EQ(gethostname(buffer, sizeof buffer), 0);
    // With the setting removed, host_name must equal the system host name after the same .local
    // removal.
    EXPECT_EQ(util::host_name(), util::without_local_suffix(buffer));
    // No scutil here: the computer's name is its host name, and it stays fixed.
    if (!std::filesystem::exists("/usr/sbin/scutil")) {
        EXPECT_EQ(util::computer_name(), util::host_name());
        ScopedEnv renamed("QUILLMERE_HOSTNAME", "renamed");
        EXPECT_NE(util::computer_name(), "renamed");
    }
}

TEST(Identity, NewInstallIdIsStoredAndReadBack) {
    TempHome home;
    // The setting's surrounding blanks are trimmed before it becomes the host part, so the id
    // starts with build-07 and a dash.
    ScopedEnv env("QUILLMERE_HOSTNAME", " build-07 ");
    const std::string id = util::install_id();
    EXPECT_TRUE(std::regex_match(id, std::regex("build-07-[a-z0-9]{0,5}"))) << id;
    EXPECT_EQ(read_file(home.file("install")), id);
    struct stat st;
    ASSERT_EQ(stat(home.file("install").c_str(), &st), 0);
    // The install file must be readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A second call must read the stored id back rather than draw a new random part.
    EXPECT_EQ(util::install_id(), id);
}

TEST(Identity, RandomPartShape) {
    ScopedEnv env("QUILLMERE_HOSTNAME", "h");
    std::set<std::string> ids;
    // Fifty fresh homes mean fifty freshly drawn ids; at least two must differ, so the random part
    // is not a fixed value.
    for (int i = 0; i < 50; ++i) {
        TempHome home;
        const std::string id = util::install_id();
        EXPECT_TRUE(std::regex_match(id, std::regex("h-[a-z0-9]{1,5}"))) << id;
        ids.insert(id);
    }
    EXPECT_GT(ids.size(), 1u);
}

TEST(Identity, HostPartIsCleanedAndCut) {
    TempHome home;
    // The control byte is dropped before the cut, so the host part keeps Büro, a space and 39 of
    // the 50 m's: 4 + 1 + 39 = 44 characters, which is 45 bytes because ü takes two.
    ScopedEnv env("QUILLMERE_HOSTNAME", "Büro\x01 " + std::string(50, 'm') + ".x");
    const std::string id = util::install_id();
    const std::string host_part = "Büro " + std::string(39, 'm');  // 44 characters
    ASSERT_TRUE(id.starts_with(host_part + "-")) << id;
    // What follows the host part and its dash is the random part, at most five bytes.
    EXPECT_LE(id.size() - host_part.size() - 1, 5u);
}

TEST(Identity, InstallFileIsReadTrimmedOrReplaced) {
    // kept is the id expected back from the file; nullopt means the content must be refused and
    // replaced by a fresh id that is then written back.
    struct Case { std::string content; std::optional<std::string> kept; };
    const Case cases[] = {
        {"mac-ab12c\n", "mac-ab12c"},
        {"  spaced id \t", "spaced id"},
        {" \n", std::nullopt},
        {"", std::nullopt},
        {"bad\xff", std::nullopt},
    };
    ScopedEnv env("QUILLMERE_HOSTNAME", "fresh");
    for (const auto& c : cases) {
        // Each case starts from a new home holding only the written install file.
        TempHome home;
        write_file(home.file("install"), c.content);
        const std::string id = util::install_id();
        if (c.kept) {
            EXPECT_EQ(id, *c.kept);
        } else {
            EXPECT_TRUE(id.starts_with("fresh-")) << id;
            EXPECT_EQ(read_file(home.file("install")), id);
        }
    }
}

TEST(Identity, UnwritableInstallFileStillGivesId) {
    TempHome home;
    write_file(home.file("plain"), "x");
    // The home is placed beneath a regular file, so no directory or install file can be made
    // there; install_id must still return an id built from the host name.
    ScopedEnv below_file("QUILLMERE_HOME", home.file("plain/below").string());
    ScopedEnv host("QUILLMERE_HOSTNAME", "h");
    EXPECT_TRUE(util::install_id().starts_with("h-"));
}

TEST(Identity, RandomBytes) {
    // Zero bytes gives an empty string, and two 32-byte draws must differ.
    EXPECT_EQ(util::random_bytes(0), "");
    const auto a = util::random_bytes(32), b = util::random_bytes(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
}

TEST(Platform, RunCaptureCollectsOutputAndStatus) {
    // The script writes to both streams and exits with 3, which must come back as exit_code, with
    // each stream in its own field.
    auto run = util::run_capture("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exit_code, 3);
    EXPECT_EQ(run->output, "out\n");
    EXPECT_EQ(run->errors, "err\n");

    // More than a pipe holds on standard error, then standard output.
    auto both = util::run_capture("/bin/sh", {"-c", "head -c 200000 /dev/zero >&2; echo out"});
    ASSERT_TRUE(both) << both.error();
    // All 200000 bytes on the error pipe must arrive; a runner that waited for standard output to
    // close before reading errors would stall, with the child blocked on the full pipe.
    EXPECT_EQ(both->errors.size(), 200000u);
    EXPECT_EQ(both->output, "out\n");

    // A bare program name is looked up on the search path; cat sees end of input at once, so only
    // done is printed, with no newline.
    auto from_path = util::run_capture("sh", {"-c", "cat; printf done"});  // stdin is empty
    ASSERT_TRUE(from_path);
    EXPECT_EQ(from_path->exit_code, 0);
    EXPECT_EQ(from_path->output, "done");

    // A program that cannot be started is an error, not a result, and its text is the system's
    // message for a missing file.
    auto missing = util::run_capture("/nonexistent/program", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(Platform, ChildGetsDefaultSigpipeAndOnlyStandardDescriptors) {
    // The test process ignores SIGPIPE, yet the child must start with the default action: the
    // shell's signal to itself kills it, so there is no exit code and echo never runs.
    auto old = signal(SIGPIPE, SIG_IGN);
    auto killed = util::run_capture("/bin/sh", {"-c", "kill -PIPE $$; echo survived"});
    // The old disposition is restored before any assertion can return early.
    signal(SIGPIPE, old);
    ASSERT_TRUE(killed);
    EXPECT_EQ(killed->exit_code, std::nullopt);
    EXPECT_EQ(killed->output, "");

    // Standard input is /dev/null, and the read end of the output pipe (the
    // same pipe as standard output) is not inherited.
    auto fds = util::run_capture(
        "/bin/sh", {"-c", "readlink /proc/$$/fd/0 /proc/$$/fd/1; readlink /proc/$$/fd/*"});
    ASSERT_TRUE(fds);
    std::istringstream lines(fds->output);
    std::string in, out, line;
    // The first two lines are the links of descriptors 0 and 1; the rest come from the glob.
    std::getline(lines, in);
    std::getline(lines, out);
    EXPECT_EQ(in, "/dev/null");
    EXPECT_TRUE(out.starts_with("pipe:")) << out;
    // The glob lists every descriptor of the shell, descriptor 1 included, so exactly one link
    // equal to standard output's pipe means no other descriptor, such as an inherited read end,
    // points at that pipe.
    int same_pipe = 0;
    while (std::getline(lines, line)) same_pipe += line == out;
    EXPECT_EQ(same_pipe, 1) << fds->output;
}

}  // namespace
