// The local client: judging a resident's hello, finding or starting the
// resident, and `quillmere ensure-resident` run as the real program.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cstring>
#include <fstream>
#include <thread>

#include "local/client.h"
#include "support/resident_process.h"
#include "support/run_async.h"
#include "support/run_program.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

using namespace testing_support;
using util::Json;
using Kind = local::ResidentVerdict::Kind;

namespace {

// ---- the judgement of a hello reply ----

Json hello(std::string version, Json accepts = Json::array({1, 2})) {
    return {{"ok", true},       {"version", version}, {"protocol", 2},      {"accepts", accepts}, {"pid", 42},
            {"stay", false},    {"exe", "/usr/bin/quillmere"}, {"binary", "1:2:3:4.5"}, {"stale", false},
            {"build", "release"}, {"store", "file"}};
}

Json with(Json reply, const std::string& key, Json value) {
    if (value.is_discarded()) reply.erase(key);
    else reply[key] = std::move(value);
    return reply;
}
const Json drop = Json(Json::value_t::discarded);

local::ThisProgram program_at(std::string exe, std::string build = "release") {
    return {std::move(build), std::move(exe), "0.6.9", "/Applications/Quillmere.app"};
}

const std::string app_exe = "/Applications/Quillmere.app/Contents/MacOS/quillmere";
const std::string elsewhere = "/usr/local/bin/quillmere";

const std::string app_objection =
    "Quillmere.app's own resident (0.6.9, pid 42) runs for this data folder; this copy of quillmere (0.6.9, "
    "/usr/local/bin/quillmere) never replaces the app's resident of its version or newer";

TEST(ResidentJudgement, CurrentRefusalAndVerdict) {
    struct Case {
        std::string name;
        local::ThisProgram self;
        Json reply;
        bool current;
        std::optional<std::string> refusal;
        Kind verdict;
        std::string error;  // the text of a Refuse
    };
    const Json stale_in_app = with(with(hello("0.6.9"), "exe", app_exe), "stale", true);
    const Json newer_in_app = with(with(hello("0.7.0", Json::array({3})), "exe", app_exe), "protocol", 3);
    const Case cases[] = {
        {"this version", program_at(elsewhere), hello("0.6.9"), true, std::nullopt, Kind::Replace, ""},
        {"newer, speaks 2", program_at(elsewhere), hello("0.7.0"), true, std::nullopt, Kind::Replace, ""},
        {"newer and stale is still used", program_at(elsewhere), with(hello("0.6.10", Json::array({2})), "stale", true),
         true, std::nullopt, Kind::Replace, ""},
        {"newer, not speaking 2", program_at(elsewhere), hello("0.7.0", Json::array({3})), false, std::nullopt,
         Kind::Replace, ""},
        {"older", program_at(elsewhere), hello("0.6.8"), false, std::nullopt, Kind::Replace, ""},
        {"this version, stale", program_at(elsewhere), with(hello("0.6.9"), "stale", true), false, std::nullopt,
         Kind::Replace, ""},
        {"protocol as text", program_at(elsewhere), with(hello("0.6.9"), "protocol", "2"), false, std::nullopt,
         Kind::Replace, ""},
        {"version missing", program_at(elsewhere), with(hello("0.6.9"), "version", drop), false, std::nullopt,
         Kind::Replace, ""},
        {"not an object", program_at(elsewhere), Json::array({1}), false, std::nullopt, Kind::Replace, ""},
        {"app's stale resident met by a copy", program_at(elsewhere), stale_in_app, false, app_objection, Kind::Keep,
         ""},
        {"app's resident, not stale", program_at(elsewhere), with(stale_in_app, "stale", false), true, app_objection,
         Kind::Keep, ""},
        {"app's stale resident without protocol 2", program_at(elsewhere),
         with(stale_in_app, "accepts", Json::array({1})), false, app_objection, Kind::Refuse, app_objection + "."},
        {"app's older resident", program_at(elsewhere), with(stale_in_app, "version", "0.6.8"), false, std::nullopt,
         Kind::Replace, ""},
        {"app's newer resident speaking 3, met by a copy", program_at(elsewhere), newer_in_app, false,
         "Quillmere.app's own resident (0.7.0, pid 42) runs for this data folder; this copy of quillmere (0.6.9, "
         "/usr/local/bin/quillmere) never replaces the app's resident of its version or newer",
         Kind::Refuse,
         "Quillmere.app's own resident (0.7.0, pid 42) runs for this data folder; this copy of quillmere (0.6.9, "
         "/usr/local/bin/quillmere) never replaces the app's resident of its version or newer."},
        {"the same met by the app's own program", program_at("/Applications/Quillmere.app/Contents/quillmere"),
         newer_in_app, false, std::nullopt, Kind::Replace, ""},
        {"the app folder's name without a slash after it", program_at(elsewhere),
         with(stale_in_app, "exe", "/Applications/Quillmere.application/quillmere"), false, std::nullopt,
         Kind::Replace, ""},
        {"a release resident met by a debug build", program_at(elsewhere, "debug"),
         with(hello("0.6.8"), "build", drop), false,
         "A release Quillmere resident (0.6.8, pid 42, /usr/bin/quillmere) runs for this data folder, and this is a "
         "debug build of Quillmere: it never asks a release resident to stop. Give this build a folder of its own "
         "with QUILLMERE_HOME",
         Kind::Refuse,
         "A release Quillmere resident (0.6.8, pid 42, /usr/bin/quillmere) runs for this data folder, and this is a "
         "debug build of Quillmere: it never asks a release resident to stop. Give this build a folder of its own "
         "with QUILLMERE_HOME."},
        {"a release resident without pid, exe or version, met by a debug build", program_at(elsewhere, "debug"),
         with(with(with(with(hello("0.6.9"), "pid", drop), "exe", 7), "version", drop), "stale", true), false,
         "A release Quillmere resident (?, pid ?) runs for this data folder, and this is a debug build of Quillmere: "
         "it never asks a release resident to stop. Give this build a folder of its own with QUILLMERE_HOME",
         Kind::Refuse,
         "A release Quillmere resident (?, pid ?) runs for this data folder, and this is a debug build of Quillmere: "
         "it never asks a release resident to stop. Give this build a folder of its own with QUILLMERE_HOME."},
        {"a stale release resident of this version, met by a debug build", program_at(elsewhere, "debug"),
         with(hello("0.6.9"), "stale", true), false,
         "A release Quillmere resident (0.6.9, pid 42, /usr/bin/quillmere) runs for this data folder, and this is a "
         "debug build of Quillmere: it never asks a release resident to stop. Give this build a folder of its own "
         "with QUILLMERE_HOME",
         Kind::Keep, ""},
        {"a debug resident met by a debug build", program_at(elsewhere, "debug"),
         with(hello("0.6.8"), "build", "debug"), false, std::nullopt, Kind::Replace, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(local::resident_current(c.reply), c.current);
        EXPECT_EQ(local::replace_refusal(c.self, c.reply), c.refusal);
        const auto verdict = local::resident_verdict(c.self, c.reply);
        EXPECT_EQ(verdict.kind, c.verdict);
        EXPECT_EQ(verdict.refusal, c.error);
    }
}

// ---- connecting and starting, in the test process ----

// A stand-in resident on the data folder's socket: answers every "hello"
// with the given reply (or closes the connection at once when it is null)
// and records the requests it was sent; "stop" makes it go.
class FakeResident {
public:
    FakeResident(const std::filesystem::path& socket, Json hello) : socket_(socket), hello_(std::move(hello)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket.c_str());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0)
            throw std::runtime_error("the stand-in resident cannot listen");
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeResident() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    int connections() const { return connections_.load(); }

private:
    void serve() {
        for (;;) {
            const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) return;
            ++connections_;
            if (!hello_.is_null()) answer(conn);
            ::close(conn);
        }
    }
    // Answers requests until the client closes; "stop" ends the connection.
    void answer(int conn) {
        std::string pending;
        char buffer[4096];
        for (;;) {
            const auto newline = pending.find('\n');
            if (newline == std::string::npos) {
                const ssize_t n = ::read(conn, buffer, sizeof buffer);
                if (n <= 0) return;
                pending.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            const Json request = util::parse_json(pending.substr(0, newline)).value_or(nullptr);
            pending.erase(0, newline + 1);
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(util::dump(request));
            }
            Json reply = util::json_str(request, "op") == "hello" ? hello_ : Json{{"ok", true}};
            reply["v"] = 2;
            reply["id"] = request["id"];
            const std::string line = util::dump(reply) + "\n";
            if (::write(conn, line.data(), line.size()) < 0) return;
            if (util::json_str(request, "op") == "stop") {
                // Gone, as a resident is after "stop".
                ::unlink(socket_.c_str());
                ::shutdown(fd_, SHUT_RDWR);
                return;
            }
        }
    }

    std::filesystem::path socket_;
    Json hello_;
    int fd_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::atomic<int> connections_{0};
};

// Asks the resident of the data folder to stop and waits for its socket to go.
void stop_resident(const TempHome& home) {
    auto client = Client::connect(socket_in(home.path()), 0ms);
    if (!client) return;
    client->request({{"op", "stop"}, {"id", 1}});
    wait_until([&] { return !std::filesystem::exists(socket_in(home.path())); });
}

// The reply to `op` on a connection from connect_or_start, or the error.
util::Result<Json> connect_then(local::StartWith start, std::string op) {
    return run_async([](local::StartWith start, std::string op) -> boost::asio::awaitable<util::Result<Json>> {
        auto conn = co_await local::connect_or_start(std::move(start));
        if (!conn) co_return util::fail(conn.error());
        co_return co_await local::call_raw(*conn, op, nullptr);
    }(std::move(start), std::move(op)));
}

class LocalClient : public ::testing::Test {
protected:
    void TearDown() override { stop_resident(home); }
    TempHome home;
    ScopedEnv store{"QUILLMERE_TOKEN_STORE", "file"};
};

TEST_F(LocalClient, ProbeFindsNobodyWithoutAListener) {
    EXPECT_FALSE(local::probe());
    write_file(socket_in(home.path()), "");  // a leftover file, nobody listening
    EXPECT_FALSE(local::probe());
    EXPECT_FALSE(std::filesystem::exists(home.file("resident.out")));
}

TEST_F(LocalClient, StartsTheResidentWhenNoneRunsAndSendsTheOpAsRequestTwo) {
    const auto reply = connect_then({QUILLMERE_BIN}, "hello");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(util::dump((*reply)["id"]), "2");
    EXPECT_TRUE(local::probe());
    EXPECT_TRUE(std::filesystem::exists(home.file("resident.out")));
    EXPECT_EQ(log_lines_with(home.path(), "resident 0.6.9 started").size(), 1u);

    // The same resident serves the next client: nothing is started again.
    const auto again = connect_then({QUILLMERE_BIN}, "hello");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["pid"], (*reply)["pid"]);
    EXPECT_EQ(log_lines_with(home.path(), "resident 0.6.9 started").size(), 1u);
}

TEST_F(LocalClient, AsksAnOlderResidentToStopAndStartsItsOwn) {
    std::vector<std::string> seen;
    {
        FakeResident old(socket_in(home.path()), with(hello("0.6.8"), "pid", 4242));
        const auto reply = connect_then({QUILLMERE_BIN}, "hello");
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_NE((*reply)["pid"], Json(4242));
        EXPECT_EQ((*reply)["version"], Json("0.6.9"));
        seen = old.requests();
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], R"({"version":"0.6.9","protocol":2,"v":2,"id":1,"op":"hello"})");
    EXPECT_EQ(seen[1], R"({"why":"another version","v":2,"id":2,"op":"stop"})");
}

TEST_F(LocalClient, RefusesAResidentItMayNeitherUseNorReplace) {
    const Json app_resident = with(with(hello("0.7.0", Json::array({3})), "exe", app_exe), "protocol", 3);
    FakeResident app(socket_in(home.path()), app_resident);
    const auto reply = connect_then({QUILLMERE_BIN}, "hello");
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with("Quillmere.app's own resident (0.7.0, pid 42) runs for this data folder"))
        << reply.error();
    EXPECT_TRUE(reply.error().ends_with(" never replaces the app's resident of its version or newer."));
    EXPECT_EQ(app.requests().size(), 1u);  // the hello alone: no stop
    EXPECT_FALSE(std::filesystem::exists(home.file("resident.out")));
}

TEST_F(LocalClient, GivesUpAfterThreeTriesWhenEveryHelloFails) {
    // Every connection is closed unanswered, and the "resident" started is a
    // program that ends at once.
    FakeResident mute(socket_in(home.path()), nullptr);
    const auto reply = connect_then({"/bin/true"}, "hello");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), local::could_not_start);
    EXPECT_EQ(mute.connections(), 3 + 2);  // three tries, and a check after each of the two starts
}

TEST_F(LocalClient, FailsAtOnceWhenResidentOutCannotBeOpened) {
    write_file(home.file("file"), "");
    ScopedEnv below_a_file("QUILLMERE_HOME", home.file("file/data").string());
    const auto reply = connect_then({QUILLMERE_BIN}, "hello");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Not a directory");
}

// ---- ensure-resident, the real program ----

std::vector<std::pair<std::string, std::optional<std::string>>> resident_env() {
    return {{"QUILLMERE_TOKEN_STORE", "file"}, {"QUILLMERE_IDLE_S", "60"}};
}

ProgramResult ensure(bool exact, const std::string& program = QUILLMERE_BIN) {
    ProgramRun run;
    run.program = program;
    run.args = {"ensure-resident"};
    if (exact) run.args.push_back("--exact");
    run.env = resident_env();
    return run_program(run);
}

Json line_of(const ProgramResult& result) {
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.out.ends_with("}\n")) << result.out;
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1);
    return util::parse_json(result.out).value_or(nullptr);
}

std::string read_text(const std::filesystem::path& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

// The live processes running `<program> resident` for the data folder.
std::vector<pid_t> residents_of(const std::filesystem::path& home) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_text(entry.path() / "stat");
        const auto state_at = stat.rfind(") ");
        if (state_at == std::string::npos || stat[state_at + 2] == 'Z') continue;
        const std::string cmdline = read_text(entry.path() / "cmdline");
        const auto first_end = cmdline.find('\0');
        if (first_end == std::string::npos || cmdline.compare(first_end + 1, std::string::npos, std::string("resident\0", 9)) != 0) continue;
        const std::string environ_text = read_text(entry.path() / "environ");
        if (environ_text.find(std::string("QUILLMERE_HOME=") + home.c_str() + '\0') == std::string::npos) continue;
        found.push_back(std::stoi(name));
    }
    return found;
}

class EnsureResident : public ::testing::Test {
protected:
    void TearDown() override { stop_resident(home); }
    TempHome home;
};

TEST_F(EnsureResident, StartsOneWhenNoneRunsAndKeepsItNextTime) {
    const Json first = line_of(ensure(true));
    EXPECT_EQ(first["replaced"], Json(0));
    ASSERT_TRUE(first["pid"].is_number_unsigned());
    const Json was = {{"version", "0.6.9"}, {"pid", first["pid"]}, {"exe", first["exe"]}, {"stale", false}};
    EXPECT_EQ(util::dump(first["was"]), util::dump(was));
    EXPECT_EQ(first["exe"], Json(std::filesystem::canonical(QUILLMERE_BIN).string()));
    EXPECT_EQ(util::dump(first["v"]) + util::dump(first["id"]), "21");

    const Json second = line_of(ensure(true));
    EXPECT_EQ(second["pid"], first["pid"]);
    EXPECT_EQ(util::dump(second["replaced"]) + util::dump(second["was"]), "0" + util::dump(was));
    EXPECT_EQ(residents_of(home.path()).size(), 1u);
}

TEST_F(EnsureResident, ExactReplacesTheResidentOfAnotherCopy) {
    const std::filesystem::path copy = home.file("qm");
    std::filesystem::copy_file(QUILLMERE_BIN, copy);
    const Json from_copy = line_of(ensure(true, copy.string()));
    EXPECT_EQ(from_copy["exe"], Json(copy.string()));

    // Any resident of this version will do without --exact.
    const Json kept = line_of(ensure(false));
    EXPECT_EQ(kept["pid"], from_copy["pid"]);
    EXPECT_EQ(kept["replaced"], Json(0));

    const Json replaced = line_of(ensure(true));
    EXPECT_EQ(replaced["replaced"], Json(1));
    EXPECT_EQ(replaced["exe"], Json(std::filesystem::canonical(QUILLMERE_BIN).string()));
    EXPECT_NE(replaced["pid"], from_copy["pid"]);
    EXPECT_EQ(replaced["was"]["exe"], Json(copy.string()));
    EXPECT_EQ(replaced["was"]["pid"], from_copy["pid"]);
    EXPECT_EQ(log_lines_with(home.path(), "resident: asked to stop").size(), 1u);
    const std::vector<pid_t> only = {static_cast<pid_t>(replaced["pid"].get<int>())};
    EXPECT_TRUE(wait_until([&] { return residents_of(home.path()) == only; }));
}

TEST_F(EnsureResident, TwoRunsAtOnceLeaveOneResident) {
    ProgramResult a, b;
    std::thread other([&] { b = ensure(true); });
    a = ensure(true);
    other.join();
    const Json first = line_of(a), second = line_of(b);
    EXPECT_EQ(first["pid"], second["pid"]);
    EXPECT_TRUE(wait_until([&] { return residents_of(home.path()).size() == 1u; }));
    EXPECT_EQ(residents_of(home.path()), std::vector<pid_t>{static_cast<pid_t>(first["pid"].get<int>())});
}

TEST_F(EnsureResident, FailsAtOnceWhenTheDataFolderCannotHoldItsOutput) {
    write_file(home.file("file"), "");
    ProgramRun run;
    run.args = {"ensure-resident", "--exact"};
    run.env = resident_env();
    run.env.emplace_back("QUILLMERE_HOME", home.file("file/data").string());
    const ProgramResult result = run_program(run);
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.err, "Not a directory\n");
    EXPECT_EQ(result.out, "");
}

}  // namespace
