/*
 * Connects a client to the resident's Unix socket, says "hello" and decides whether the answering
 * resident can be used, kept, refused or replaced. When none is usable it starts one.
 * connect_or_start drives the loop: try_resident connects and judges the reply, and an empty
 * outcome leads to start_resident and then wait_until_listening. read_hello turns a reply into the
 * Hello fields that resident_current, replace_refusal and resident_verdict all judge by.
 */
#include "local/client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "daemon/manager.h"
#include "util/build_config.h"
#include "util/env.h"
#include "util/platform.h"
#include "util/tasks.h"
#include "util/text.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using util::Json;

namespace local {

namespace {

// The last attempt only tries to connect, so one connect_or_start starts a resident at most twice.
constexpr int tries = 3;
// Time a stopped resident gets after "stop" before the loop starts another in its place.
constexpr std::int64_t pause_after_stop_ms = 300;
// With listen_check_ms, about 100 × 50 ms = 5 s of waiting at most.
constexpr int listen_checks = 100;
constexpr std::int64_t listen_check_ms = 50;
// this_program strips any trailing '/' so that inside() can test paths below it.
constexpr std::string_view app_folder = "/Applications/Quillmere.app";

// The socket address of the path; none when the path does not fit.
std::optional<sockaddr_un> address_of(const fs::path& socket) {
    // sun_path must hold the path and its NUL, so a path of sizeof sun_path bytes or more does not
    // fit.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& path = socket.native();
    if (path.size() >= sizeof address.sun_path) return std::nullopt;
    // The + 1 copies the terminating NUL too.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// The fields of a hello reply as the judgement reads them.
struct Hello {
    std::optional<std::string> version;  // none when missing or not a text
    // Parsed from "" when the version is missing, so such a resident compares as whatever
    // parse_version makes of "".
    util::Version triple;
    bool protocol_2 = false;
    // True when any element of the "accepts" array is the number 2.
    bool accepts_2 = false;
    bool stale = false;
    std::optional<std::uint64_t> pid;
    std::string exe;
    // "release" when the reply has no text "build", so replace_refusal treats such a resident as a
    // release one.
    std::string build;
};

Hello read_hello(const Json& reply) {
    Hello hello;
    hello.version = util::as_str(util::field(reply, "version"));
    hello.triple = util::parse_version(hello.version.value_or(""));
    hello.protocol_2 = util::as_u64(util::field(reply, "protocol")) == 2u;
    if (const Json* accepts = util::field(reply, "accepts"); accepts && accepts->is_array()) {
        for (const auto& element : *accepts)
            if (util::as_u64(&element) == 2u) hello.accepts_2 = true;
    }
    hello.stale = util::json_true(reply, "stale");
    hello.pid = util::as_u64(util::field(reply, "pid"));
    hello.exe = util::json_str(reply, "exe");
    hello.build = util::as_str(util::field(reply, "build")).value_or("release");
    return hello;
}

std::string version_shown(const Hello& hello) { return hello.version.value_or("?"); }
std::string pid_shown(const Hello& hello) { return hello.pid ? std::to_string(*hello.pid) : "?"; }

// Strictly below the folder: "/A/x" is inside "/A", while "/A" itself and "/AB/x" are not.
bool inside(std::string_view path, std::string_view folder) {
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// What one try of connect_or_start came to: a usable connection, an error
// that ends the client, or neither (start a resident and try again).
struct TryOutcome {
    std::optional<LocalConn> conn;
    std::optional<std::string> error;
};

// Empty outcome: nothing listens, "hello" failed, or a resident of another version was asked to
// stop.
asio::awaitable<TryOutcome> try_resident(const fs::path& socket) {
    auto conn = co_await connect(socket);
    if (!conn) co_return TryOutcome{};
    auto hello = co_await call(*conn, "hello", hello_args());
    // A resident that takes connections and never answers still holds the
    // data folder: another could not start in its place.
    if (!hello && hello.error() == no_answer) co_return TryOutcome{std::nullopt, hello.error()};
    // Refused or closed connections and unreadable replies count as no resident, so the caller
    // starts one.
    if (!hello) co_return TryOutcome{};
    if (resident_current(*hello)) co_return TryOutcome{std::move(*conn), std::nullopt};
    const ResidentVerdict verdict = resident_verdict(this_program(), *hello);
    switch (verdict.kind) {
        case ResidentVerdict::Kind::Keep:
            co_return TryOutcome{std::move(*conn), std::nullopt};
        case ResidentVerdict::Kind::Refuse:
            co_return TryOutcome{std::nullopt, verdict.refusal};
        case ResidentVerdict::Kind::Replace:
            break;
    }
    // The stop reply is not checked; the empty outcome makes the caller start a resident and
    // connect again.
    Json why = {{"why", "another version"}};
    co_await call(*conn, "stop", std::move(why));
    co_await util::sleep_ms(pause_after_stop_ms);
    co_return TryOutcome{};
}

}  // namespace

asio::awaitable<util::Result<LocalConn>> connect(const fs::path& socket) {
    // Checked first so a long path fails with ENAMETOOLONG's text before any socket exists.
    if (!address_of(socket)) co_return util::fail(util::os_error(ENAMETOOLONG));
    auto made = cloexec_socket(co_await asio::this_coro::executor);
    if (!made) co_return util::fail(made.error());
    const asio::local::stream_protocol::endpoint endpoint(socket.native());
    // as_tuple hands the error back as a value instead of throwing it.
    auto [ec] = co_await made->async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return util::fail(ec.message());
    co_return LocalConn(std::move(*made));
}

std::optional<util::Descriptor> connect_socket(const fs::path& socket) {
    const auto address = address_of(socket);
    if (!address) return std::nullopt;
    // SOCK_CLOEXEC keeps the socket out of programs this process later starts, such as the
    // resident.
    util::Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::nullopt;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return std::nullopt;
    return fd;
}

bool can_connect(const fs::path& socket) { return connect_socket(socket).has_value(); }

bool probe() { return can_connect(util::socket_path()); }

asio::awaitable<bool> wait_until_listening(const fs::path& socket) {
    for (int check = 0; check < listen_checks; ++check) {
        // The first check comes only after a sleep, giving a just-started resident time to bind.
        co_await util::sleep_ms(listen_check_ms);
        std::error_code ec;
        // The error_code overload keeps exists from throwing; the file check spares a connect to a
        // path that is not there yet.
        if (fs::exists(socket, ec) && can_connect(socket)) co_return true;
    }
    co_return false;
}

Json hello_args() {
    return {{"version", util::build::version}, {"protocol", protocol_version}};
}

asio::awaitable<util::Result<LocalConn>> connect_or_start() {
    // A named value: g++ 12 mishandles a braced temporary inside co_await.
    StartWith this_one;
    co_return co_await connect_or_start(std::move(this_one));
}

asio::awaitable<util::Result<LocalConn>> connect_or_start(StartWith start) {
    const fs::path socket = util::socket_path();
    // Each attempt gives one of three ends: a usable connection, an error that ends everything, or
    // a start and another attempt.
    for (int attempt = 1; attempt <= tries; ++attempt) {
        TryOutcome outcome = co_await try_resident(socket);
        if (outcome.conn) co_return std::move(*outcome.conn);
        if (outcome.error) co_return util::fail(std::move(*outcome.error));
        if (attempt == tries) break;
        auto started = start_resident(start);
        if (!started) co_return util::fail(started.error());
        // Whether it came up is not checked here; the next attempt's connect decides.
        co_await wait_until_listening(socket);
    }
    co_return util::fail(std::string(could_not_start));
}

util::Result<void> start_resident(const StartWith& start) {
    // When the service manager starts it, no process is spawned here.
    if (daemonctl::kickstart()) return {};

    std::optional<fs::path> program = start.program;
    if (!program) {
        // Cleared so a failure that leaves errno unset is reported as ENOENT.
        errno = 0;
        program = util::executable_path();
        if (!program) return util::fail(util::os_error(errno != 0 ? errno : ENOENT));
    }

    const fs::path out_path = util::data_dir() / "resident.out";
    // Opened once and duplicated, so standard output and standard error both append to the same
    // resident.out.
    util::Descriptor err(::open(out_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (err.get() < 0) return util::fail(util::os_error(errno));
    util::Descriptor out(::fcntl(err.get(), F_DUPFD_CLOEXEC, 0));
    if (out.get() < 0) return util::fail(util::os_error(errno));

    // In a session of its own, its output appended to resident.out.
    util::Detached how{.own_session = true, .search_path = false, .output = out.get(), .errors = err.get()};
    // search_path is false, so the program path is used as given rather than looked up.
    auto pid = util::spawn_process(program->string(), {"resident"}, how);
    if (!pid) return util::fail(fmt::format("could not start the Quillmere process: {}", pid.error()));
    // Collects the child once it exits, since nothing here waits for it.
    util::reap_in_background(*pid);
    return {};
}

ThisProgram this_program() {
    std::string app(app_folder);
    while (app.ends_with('/')) app.pop_back();
    return {util::build_kind(), util::exe_info().path, util::build::version, std::move(app)};
}

// With this program at 1.2.0: "1.2.0" with protocol 2 and not stale is current; 1.3.0 accepting 2
// is current even when stale; 1.1.0 stale is not; 1.2.0 stale is not.
bool resident_current(const Json& reply) {
    if (!reply.is_object()) return false;
    const Hello hello = read_hello(reply);
    // Compares parsed version triples, so "1.10.0" counts as newer than "1.9.0" where a text
    // comparison would not.
    const bool newer = hello.triple > util::parse_version(util::build::version);
    if (hello.stale && !newer) return false;
    // Needs the exact version text as well as protocol 2.
    if (hello.version == util::build::version && hello.protocol_2) return true;
    return hello.accepts_2 && newer;
}

std::optional<std::string> replace_refusal(const ThisProgram& self, const Json& reply) {
    const Hello hello = read_hello(reply);
    // A non-release build never replaces a release resident, whatever its version.
    if (hello.build == "release" && self.build != "release") {
        return fmt::format(
            "A release Quillmere resident ({}, pid {}{}) runs for this data folder, and this is a {} build of "
            "Quillmere: it never asks a release resident to stop. Give this build a folder of its own with "
            "QUILLMERE_HOME",
            version_shown(hello), pid_shown(hello), hello.exe.empty() ? "" : ", " + hello.exe, self.build);
    }
    // Only a resident under the app folder, against a program outside it, and only when the
    // resident's version is the same or newer.
    if (inside(hello.exe, self.app) && !inside(self.exe, self.app) &&
        hello.triple >= util::parse_version(self.version)) {
        return fmt::format(
            "Quillmere.app's own resident ({}, pid {}) runs for this data folder; this copy of quillmere ({}, {}) "
            "never replaces the app's resident of its version or newer",
            version_shown(hello), pid_shown(hello), self.version, self.exe);
    }
    return std::nullopt;
}

// No objection means Replace. With an objection, a resident that accepts protocol 2 and is of this
// version or newer is kept. Anything else is refused, with "." ending the objection's sentence.
ResidentVerdict resident_verdict(const ThisProgram& self, const Json& reply) {
    auto objection = replace_refusal(self, reply);
    if (!objection) return {ResidentVerdict::Kind::Replace, {}};
    const Hello hello = read_hello(reply);
    if (hello.accepts_2 && hello.triple >= util::parse_version(self.version)) return {ResidentVerdict::Kind::Keep, {}};
    return {ResidentVerdict::Kind::Refuse, *objection + "."};
}

}  // namespace local
