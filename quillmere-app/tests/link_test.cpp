/*
 * Tests the link to the resident process: where its socket lives, how a connection greets and
 * numbers requests, and how replies are matched by id. It also covers how failed reads become
 * sentences and how ensure runs the program named by QUILLMERE_BIN. Each Link fixture test gets a
 * temporary home and a QUILLMERE_BIN that names no file, so only tests that override it can start
 * a program. A FakeResident listens on that home's socket and records the requests and raw lines
 * it receives.
 */
#include <gtest/gtest.h>

#include <thread>

#include "link/link.h"
#include "support/app_support.h"
#include "support/fake_resident.h"
#include "support/resident_process.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace {

namespace link = quillmere_app::link;
using app_testing::write_script;
using quillmere_app::Json;
using testing_support::FakeLocalRequest;
using testing_support::FakeReply;
using testing_support::FakeResident;
using testing_support::ScopedEnv;
using testing_support::socket_in;
using testing_support::TempHome;

// Answers any request with ok and nothing else.
FakeReply answer_ok(const FakeLocalRequest&) { return FakeReply::with({{"ok", true}}); }

TEST(LinkSocketPath, TrimsTheSettingsAndFallsBackToTheCurrentFolder) {
    struct Case {
        std::optional<std::string> quillmere_home, home;
        std::string expected;
    };
    // A non-blank QUILLMERE_HOME is trimmed and used as the folder. Otherwise the trimmed HOME
    // plus Library/Application Support/Quillmere is used, and "." when both are blank or unset. A
    // QUILLMERE_HOME holding only the byte 0xFF is not used.
    const Case cases[] = {
        {" \t/tmp/qm home \n", "/home/me", "/tmp/qm home/quillmere.sock"},
        {"   ", " /home/me ", "/home/me/Library/Application Support/Quillmere/quillmere.sock"},
        {std::nullopt, "/home/me", "/home/me/Library/Application Support/Quillmere/quillmere.sock"},
        {"", "  ", "./Library/Application Support/Quillmere/quillmere.sock"},
        {std::nullopt, std::nullopt, "./Library/Application Support/Quillmere/quillmere.sock"},
        {"\xff", std::nullopt, "./Library/Application Support/Quillmere/quillmere.sock"},
    };
    for (const Case& c : cases) {
        // Declared inside the loop so each case's settings end with its iteration.
        ScopedEnv quillmere_home("QUILLMERE_HOME", c.quillmere_home);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(link::socket_path().string(), c.expected) << c.quillmere_home.value_or("(unset)");
    }
}

class Link : public ::testing::Test {
protected:
    TempHome home;
    // Nothing starts a resident unless a test says so.
    ScopedEnv no_program{"QUILLMERE_BIN", "/nonexistent/quillmere"};
};

TEST_F(Link, OpensAfterARefusedHelloAndNumbersTheFirstRequestTwo) {
    // The third argument is the hello reply. Refusing the hello must not stop the open, and the
    // first real request still gets id 2 because the hello took id 1.
    FakeResident fake(socket_in(home.path()), answer_ok, FakeReply::with({{"ok", false}, {"message", "no"}}));
    auto conn = link::Conn::open(std::chrono::seconds(10));
    ASSERT_TRUE(conn) << conn.error();
    const auto reply = conn->call("status", Json::object());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, (Json{{"ok", true}, {"v", 2}, {"id", 2}}));
    // The hello is not among requests(), so one entry means one status request.
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0].request["id"], 2);
}

TEST_F(Link, SendsOnlyItsOwnKeysForArgumentsThatAreNotObjects) {
    FakeResident fake(socket_in(home.path()), answer_ok);
    // Arguments that are not objects are dropped. An object's own id and op are replaced by the
    // link's, while other keys such as a are kept.
    const Json given[] = {nullptr, Json::array({1, 2}), "text", Json{{"id", 9}, {"op", "other"}, {"a", 1}}};
    for (const Json& args : given) ASSERT_TRUE(link::call("pause", args)) << args;
    const auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 4u);
    // Every call's request has id 2, consistent with a fresh hello per call.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(app_testing::to_app(seen[i].request), (Json{{"v", 2}, {"id", 2}, {"op", "pause"}})) << i;
    EXPECT_EQ(app_testing::to_app(seen[3].request), (Json{{"v", 2}, {"id", 2}, {"op", "pause"}, {"a", 1}}));
}

TEST_F(Link, ReadsALongReplyWhole) {
    // A 20000-character value checks that the whole reply line is read, not a prefix of it.
    const std::string blob(20000, 'x');
    FakeResident fake(socket_in(home.path()),
                      [&](const FakeLocalRequest&) { return FakeReply::with({{"ok", true}, {"blob", blob}}); });
    const auto reply = link::call("status", Json::object());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(util::json_str(*reply, "blob"), blob);
}

TEST_F(Link, GreetsWithItsSortedKeys) {
    FakeResident fake(socket_in(home.path()), answer_ok);
    ASSERT_TRUE(link::call("status", Json{{"zeta", 1}, {"alpha", true}}));
    // lines() holds the raw text sent. The hello carries id 1, protocol 2, v 2 and the version,
    // and both lines have their keys in sorted order.
    EXPECT_EQ(fake.lines(), (std::vector<std::string>{R"({"id":1,"op":"hello","protocol":2,"v":2,"version":"0.6.9"})",
                                                      R"({"alpha":true,"id":2,"op":"status","v":2,"zeta":1})"}));
}

TEST_F(Link, SkipsEveryLineThatIsNotTheReply) {
    FakeResident fake(socket_in(home.path()), [](const FakeLocalRequest&) {
        // Only a line whose id is the integer 2 is the reply; a float, string, negative or null
        // id, and a non-object line, are skipped. An ok false reply is returned as a value, not an
        // error.
        return FakeReply::raw({R"({"id":1.0,"ok":true})", R"({"id":"2","ok":true})", R"({"id":-1,"ok":true})",
                               R"({"event":"status","id":null})", R"([2])", R"({"id":2,"ok":false,"message":"No."})"});
    });
    const auto reply = link::call("cancel", Json::object());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, (Json{{"id", 2}, {"ok", false}, {"message", "No."}}));
}

TEST_F(Link, TurnsEachFailedReadIntoItsSentence) {
    struct Case {
        FakeReply reply;
        const char* error;
    };
    // Silence and a line holding the byte 0xFF both end as no answer in time. An empty line or
    // cut-off JSON is unreadable, and a closed socket is reported as gone. The 200 ms limit keeps
    // the timeout cases short.
    const Case cases[] = {
        {FakeReply::silent(), "The Quillmere process didn't answer in time."},
        {FakeReply::raw({"{\"id\":2,\"ok\":\"\xff\"}"}), "The Quillmere process didn't answer in time."},
        {FakeReply::raw({""}), "The Quillmere process said something unreadable."},
        {FakeReply::raw({"{\"id\":2"}), "The Quillmere process said something unreadable."},
        {FakeReply::close(), "The Quillmere process went away."},
    };
    for (const Case& c : cases) {
        FakeResident fake(socket_in(home.path()), [&](const FakeLocalRequest&) { return c.reply; });
        auto conn = link::Conn::open(std::chrono::milliseconds(200));
        ASSERT_TRUE(conn) << conn.error();
        const auto reply = conn->call("status", Json::object());
        ASSERT_FALSE(reply) << *reply;
        EXPECT_EQ(reply.error(), c.error);
    }
}

// ---------------------------------------------------------------- ensure

TEST_F(Link, EnsureReportsWhatTheProgramSaidOrWhyItCouldNotRun) {
    struct Case {
        const char* script;
        const char* error;
    };
    // Two JSON lines or no output count as unreadable. On failure the trimmed stderr becomes the
    // error. A nonzero exit or a kill with no stderr gives an empty error, even when stdout held
    // valid JSON.
    const Case cases[] = {
        {"echo '{\"a\":1}'; echo '{\"b\":2}'", "The Quillmere program said something unreadable."},
        {"exit 0", "The Quillmere program said something unreadable."},
        {"echo ' it failed ' >&2; exit 1", "it failed"},
        {"echo '{\"ok\":true}'; exit 1", ""},
        {"kill -9 $$", ""},
    };
    const auto program = home.file("ensure");
    ScopedEnv bin("QUILLMERE_BIN", program.string());
    for (const Case& c : cases) {
        write_script(program, std::string(c.script) + "\n");
        const auto printed = link::ensure();
        ASSERT_FALSE(printed) << c.script;
        EXPECT_EQ(printed.error(), c.error) << c.script;
    }
    // The script succeeds only when called with exactly "ensure-resident --exact" and given
    // nothing to read on stdin. It prints its JSON with a leading space and a trailing blank line,
    // which ensure must accept.
    write_script(program, "[ \"$*\" = 'ensure-resident --exact' ] || exit 1\nread line && exit 1\n"
                          "printf ' {\"replaced\": 0}\\n\\n'\n");
    const auto printed = link::ensure();
    ASSERT_TRUE(printed) << printed.error();
    EXPECT_EQ(*printed, (Json{{"replaced", 0}}));
}

TEST_F(Link, EnsureTriesNoOtherProgramWhenTheNamedOneIsMissing) {
    const auto missing = home.file("no-such-program");
    ScopedEnv bin("QUILLMERE_BIN", missing.string());
    // PATH holds a working quillmere script, so the expected error proves no search for another
    // program happens; the error carries the system's message.
    ScopedEnv path("PATH", home.str());
    write_script(home.file("quillmere"), "echo '{}'\n");
    EXPECT_EQ(link::ensure().error(), "could not run " + missing.string() + ": No such file or directory");
}

TEST_F(Link, StartsTheResidentOnceWhenNobodyAnswers) {
    // The stand-in program notes its run and waits for the test's resident.
    const auto program = home.file("ensure");
    const auto socket = socket_in(home.path());
    // The script logs each run and waits for the socket before answering, so the link must connect
    // again after starting it.
    write_script(program, "echo run >> '" + home.file("runs").string() + "'\nwhile [ ! -S '" + socket.string() +
                              "' ]; do sleep 0.01; done\necho '{}'\n");
    ScopedEnv bin("QUILLMERE_BIN", program.string());
    std::optional<FakeResident> fake;
    // The fake starts only after the script has run, so the first connect finds nobody listening.
    std::thread start_when_asked([&] {
        testing_support::wait_for_file(home.file("runs"), std::chrono::seconds(30));
        fake.emplace(socket, answer_ok);
    });
    const auto reply = link::call("status", Json::object());
    start_when_asked.join();
    ASSERT_TRUE(reply) << reply.error();
    // A single "run" line shows ensure ran once, not on every retry.
    EXPECT_EQ(testing_support::read_file(home.file("runs")), "run\n");
}

TEST_F(Link, GivesUpWhenTheStartedResidentCannotBeReachedEither) {
    const auto program = home.file("ensure");
    write_script(program, "echo run >> '" + home.file("runs").string() + "'\necho '{}'\n");
    ScopedEnv bin("QUILLMERE_BIN", program.string());
    // The script claims success but nothing ever listens, so after one start the call gives up
    // with this sentence.
    EXPECT_EQ(link::call("status", Json::object()).error(), "The Quillmere process cannot be reached.");
    EXPECT_EQ(testing_support::read_file(home.file("runs")), "run\n");
}

}  // namespace
