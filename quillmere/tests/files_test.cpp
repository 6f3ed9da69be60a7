/*
 * Tests util's atomic file writing and JSON reading inside a temporary home. The write tests check
 * that the final contents and permission bits are right, and names_in shows that no temporary file
 * is left in the folder after a success, a failure or a race between two writers. A reader thread
 * that runs alongside repeated writes checks that no reader ever sees a half-written file. The
 * remaining tests fix the pretty-printed JSON layout, the cases where read_json rejects a file,
 * and the 1 MiB limit on read_stdin_json.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/temp_home.h"
#include "util/files.h"

using testing_support::read_file;
using testing_support::TempHome;
using testing_support::write_file;
using util::Json;

namespace {

// The names are sorted so that they can be compared with an exact list whatever order the
// directory gives them in.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Files, WriteAtomicReplacesWholeFilePrivately) {
    TempHome home;
    const auto target = home.file("state.json");
    write_file(target, "old content that is longer");
    // Widening the old mode first shows that write_atomic sets 0600 itself rather than keeping the
    // old file's mode.
    chmod(target.c_str(), 0644);
    ASSERT_TRUE(util::write_atomic(target, "new"));
    EXPECT_EQ(read_file(target), "new");
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"state.json"});

    // A caller may ask for other permission bits; the umask does not narrow them.
    ASSERT_TRUE(util::write_atomic(target, "shared", 0664));
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0664u);
}

TEST(Files, WriteAtomicIntoMissingFolderFailsAndCreatesNothing) {
    TempHome home;
    auto missing = util::write_atomic(home.file("nope/state.json"), "x");
    ASSERT_FALSE(missing);
    // The error carries the system's message for the failing call, ENOENT here and ENOTDIR below.
    EXPECT_EQ(missing.error(), "No such file or directory");
    EXPECT_TRUE(names_in(home.path()).empty());

    write_file(home.file("plain"), "x");
    auto below_file = util::write_atomic(home.file("plain/install"), "x");
    ASSERT_FALSE(below_file);
    EXPECT_EQ(below_file.error(), "Not a directory");
}

TEST(Files, FailedRenameLeavesNoTemporaryFile) {
    TempHome home;
    std::filesystem::create_directory(home.file("target"));
    write_file(home.file("target/inside"), "x");  // a folder that is not empty cannot be replaced
    // Renaming a file over a non-empty directory fails, and this forces the failure after the
    // temporary file already exists.
    auto result = util::write_atomic(home.file("target"), "bytes");
    ASSERT_FALSE(result);
    EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"target"});
}

TEST(Files, TwoThreadsWritingOneFileBothSucceed) {
    TempHome home;
    const auto target = home.file("state.json");
    // The two contents have different lengths, so any mix of them would be caught by the checks on
    // the final file.
    const std::string a(20000, 'a'), b(30000, 'b');
    std::atomic<int> failures{0};
    auto writer = [&](const std::string& content) {
        for (int i = 0; i < 20; ++i)
            if (!util::write_atomic(target, content)) ++failures;
    };
    std::thread t1(writer, std::cref(a)), t2(writer, std::cref(b));
    t1.join();
    t2.join();
    EXPECT_EQ(failures.load(), 0);
    const std::string final_content = read_file(target);
    EXPECT_TRUE(final_content == a || final_content == b);
    EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"state.json"});
}

TEST(Files, ReaderNeverSeesPartialFile) {
    TempHome home;
    const auto target = home.file("state.json");
    auto big = [](int n) {
        Json v = Json::object();
        v["n"] = n;
        // The padding letter changes with n, so each written version differs from the one before.
        v["pad"] = std::string(50000, static_cast<char>('a' + n % 26));
        return v;
    };
    ASSERT_TRUE(util::write_json_atomic(target, big(0)));
    std::atomic<bool> done{false};
    std::atomic<int> bad_reads{0}, reads{0};
    std::thread reader([&] {
        while (!done) {
            auto v = util::read_json(target);
            // A torn file would fail to parse, and read_json would then give no value.
            if (!v || !v->is_object()) ++bad_reads;
            ++reads;
        }
    });
    for (int i = 1; i <= 30; ++i) ASSERT_TRUE(util::write_json_atomic(target, big(i)));
    done = true;
    reader.join();
    EXPECT_EQ(bad_reads.load(), 0) << "of " << reads.load();
}

TEST(Files, JsonIsPrettyAndKeepsKeyOrder) {
    TempHome home;
    Json v = Json::object();
    v["b"] = 1;
    v["a"] = Json::array({1, "x"});
    v["e"] = Json::object();
    v["f"] = Json::array();
    ASSERT_TRUE(util::write_json_atomic(home.file("x.json"), v));
    EXPECT_EQ(read_file(home.file("x.json")),
              "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    \"x\"\n  ],\n  \"e\": {},\n  \"f\": []\n}");
    auto back = util::read_json(home.file("x.json"));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->begin().key(), "b");
}

TEST(Files, ReadJsonEdges) {
    TempHome home;
    struct Case { std::string content; std::optional<Json> value; };
    // Empty input, trailing text and a truncated value all give no value, while whitespace around
    // a single value is accepted.
    const Case cases[] = {
        {"", std::nullopt},
        {"{} trailing", std::nullopt},
        {"{\"a\":", std::nullopt},
        {" 42\n", Json(42)},
        {"\n{\"a\": [true]}\n", *util::parse_json(R"({"a":[true]})")},
    };
    for (const auto& c : cases) {
        write_file(home.file("f.json"), c.content);
        EXPECT_EQ(util::read_json(home.file("f.json")), c.value) << c.content;
    }
    EXPECT_EQ(util::read_json(home.file("missing.json")), std::nullopt);
    // A directory reads as no value, not as an error.
    EXPECT_EQ(util::read_json(home.path()), std::nullopt);  // a folder
}

// Runs read_stdin_json with standard input taken from a file holding `content`.
Json stdin_json_of(const TempHome& home, const std::string& content) {
    write_file(home.file("stdin"), content);
    // Standard input is saved and restored afterwards, so the later tests still see the process's
    // real stdin.
    const int saved = dup(STDIN_FILENO);
    const int fd = open(home.file("stdin").c_str(), O_RDONLY | O_CLOEXEC);
    dup2(fd, STDIN_FILENO);
    close(fd);
    Json value = util::read_stdin_json();
    dup2(saved, STDIN_FILENO);
    close(saved);
    return value;
}

TEST(Files, ReadStdinJson) {
    TempHome home;
    EXPECT_EQ(stdin_json_of(home, R"({"session_id":"s1"})"), *util::parse_json(R"({"session_id":"s1"})"));
    // Empty or cut-off input gives a null Json, not an error.
    EXPECT_TRUE(stdin_json_of(home, "").is_null());
    EXPECT_TRUE(stdin_json_of(home, "{\"cut\":").is_null());

    // A value that ends just within 1 MiB is read; one that runs past it is not.
    const std::string within = "{\"a\":\"" + std::string((1 << 20) - 8, 'x') + "\"}";
    ASSERT_EQ(within.size(), 1u << 20);
    EXPECT_TRUE(stdin_json_of(home, within).is_object());
    const std::string beyond = "{\"a\":\"" + std::string(2 << 20, 'x') + "\"}";
    EXPECT_TRUE(stdin_json_of(home, beyond).is_null());
}

}  // namespace
