/*
 * Checks the log writer by what it leaves on disk. format_time turns milliseconds since the epoch
 * into a UTC stamp. log_line appends one stamped line per call to quillmere.log in the data folder
 * that TempHome sets up. Each test reads the file back and uses after_time to strip the stamp
 * before comparing. The tests also pin the file mode, rotation into quillmere.log.1, writing to
 * whatever file the path currently names, and silence when the folder cannot be written.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "util/log.h"
#include "util/text.h"

using testing_support::read_file;
using testing_support::TempHome;
using testing_support::write_file;

namespace {

// Negative times round down to the earlier second (-1 ms gives 23:59:59 of the day before), and
// milliseconds are dropped (…999 stays at :20). Years past 9999 gain a digit, and the year before
// 0000 is written "-001".
TEST(Log, FormatTime) {
    struct Case { std::int64_t ms; const char* text; };
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {-1, "1969-12-31T23:59:59Z"},
        {951'782'400'000, "2000-02-29T00:00:00Z"},
        {1'700'000'000'999, "2023-11-14T22:13:20Z"},
        {253'402'300'799'000, "9999-12-31T23:59:59Z"},
        {253'402'300'800'000, "10000-01-01T00:00:00Z"},
        {-62'167'219'200'000, "0000-01-01T00:00:00Z"},
        {-62'167'219'200'001, "-001-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(util::format_time(c.ms), c.text) << c.ms;
}

// The part of the line after the time and its two blanks.
std::string after_time(const std::string& line) {
    // Anchored at the start, so a stamp-like text inside the message is not taken. The stamp is 20
    // characters plus two blanks, which is 22 characters cut off every line.
    static const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ  )");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, stamp)) << line;
    return line.substr(m.length());
}

// The tag is padded to 12 characters and followed by two blanks, so "personal" gets six blanks. A
// longer tag still keeps its two blanks. An empty tag is written as "-". A newline in the message
// becomes " ⏎ ", a carriage return is kept, and an invalid byte becomes U+FFFD.
TEST(Log, LineFormat) {
    struct Case { std::string tag, message, line; };
    const Case cases[] = {
        {"personal", "connected", "personal      connected\n"},
        {"", "started", "-             started\n"},
        {"t_0123456789abcdefgh", "x", "t_0123456789abcdefgh  x\n"},
        {"ñandú", "x", "ñandú         x\n"},  // padded by characters, not bytes
        {"-", "two\nlines", "-             two ⏎ lines\n"},
        {"-", "ends\n", "-             ends ⏎ \n"},
        {"-", "cr\r kept", "-             cr\r kept\n"},
        {"-", "bad \xff byte", "-             bad \xEF\xBF\xBD byte\n"},
    };
    for (const auto& c : cases) {
        // A fresh home for each case, so the file holds only this case's line.
        TempHome home;
        util::log_line(c.tag, c.message);
        const std::string text = read_file(home.file("quillmere.log"));
        EXPECT_EQ(after_time(text), c.line);
        // The whole file, stamp included, must be valid UTF-8 once bad bytes are replaced.
        EXPECT_TRUE(util::is_valid_utf8(text));
    }
}

// Lines are appended in call order. The file gets owner read/write only; masking with 0777 drops
// the file-type bits before the compare.
TEST(Log, FileIsPrivateAndAppended) {
    TempHome home;
    util::log_line("a", "one");
    util::log_line("b", "two");
    const std::string text = read_file(home.file("quillmere.log"));
    EXPECT_NE(text.find("one\n"), std::string::npos);
    EXPECT_NE(text.find("two\n"), std::string::npos);
    EXPECT_LT(text.find("one\n"), text.find("two\n"));
    struct stat st;
    ASSERT_EQ(stat(home.file("quillmere.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Rotation happens only when the file is already past 1,000,000 bytes before a write. At exactly
// one million the line is still appended and the old .1 stays. The next call finds 1,000,041
// bytes, moves the file over .1 (replacing "oldest") and starts a new 0600 file.
TEST(Log, RotatesOnlyPastOneMillionBytes) {
    TempHome home;
    const auto log = home.file("quillmere.log");
    const auto previous = home.file("quillmere.log.1");
    write_file(previous, "oldest\n");

    write_file(log, std::string(1'000'000, 'x'));
    util::log_line("", "kept");
    EXPECT_EQ(read_file(previous), "oldest\n");
    EXPECT_GT(std::filesystem::file_size(log), 1'000'000u);

    util::log_line("", "fresh");
    const std::string moved = read_file(previous);
    // 41 = 22 for stamp and blanks + 14 for the padded "-" tag + 4 for "kept" + 1 for the newline.
    EXPECT_EQ(moved.size(), 1'000'000u + 41);  // the kept line went to the old file
    EXPECT_TRUE(moved.ends_with("kept\n"));
    const std::string current = read_file(log);
    EXPECT_EQ(after_time(current), "-             fresh\n");
    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The log stays open between lines: each line still goes to the file the
// path names, after the file was removed or rotated by another process.
TEST(Log, EachLineGoesToTheFileThePathNames) {
    TempHome home;
    const auto log = home.file("quillmere.log");
    const auto previous = home.file("quillmere.log.1");

    util::log_line("", "first");
    std::filesystem::remove(log);
    util::log_line("", "after removal");
    EXPECT_EQ(after_time(read_file(log)), "-             after removal\n");

    // The line that fills the file; then another process finds it full and
    // moves it aside.
    write_file(log, std::string(999'999, 'x'));
    // 999,999 bytes is not past the limit, so this line joins that file and no rotation happens.
    util::log_line("", "to the full file");
    std::filesystem::rename(log, previous);
    // The writer must notice the rename and create a new file at the path, rather than keep
    // writing to the renamed one it held open.
    util::log_line("", "after rotation");
    EXPECT_TRUE(read_file(previous).ends_with("to the full file\n"));
    EXPECT_EQ(after_time(read_file(log)), "-             after rotation\n");
}

// Two failure cases: a data folder that would lie below a regular file, and a log path that is a
// folder. log_line must swallow the error, print nothing to stderr, and leave both untouched,
// which includes not rotating the folder to .1.
TEST(Log, UnwritableFolderIsSilent) {
    TempHome home;
    write_file(home.file("plain"), "x");
    std::filesystem::create_directories(home.file("folder/quillmere.log"));
    // The data folder below a regular file, and a log path that is a folder.
    for (const char* data_dir : {"plain/below", "folder"}) {
        testing_support::ScopedEnv env("QUILLMERE_HOME", home.file(data_dir).string());
        testing::internal::CaptureStderr();
        util::log_line("", "lost");  // must neither throw nor crash
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << data_dir;
    }
    EXPECT_EQ(read_file(home.file("plain")), "x");
    EXPECT_TRUE(std::filesystem::is_empty(home.file("folder/quillmere.log")));
    EXPECT_FALSE(std::filesystem::exists(home.file("folder/quillmere.log.1")));
}

}  // namespace
