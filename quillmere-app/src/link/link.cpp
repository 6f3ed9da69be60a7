/*
 * Talks to the resident over its Unix socket: `Conn::open` connects, and if the first connect
 * fails it runs `ensure` once, connects again, sets the read limit and greets with "hello" before
 * handing the connection out. Each request goes out as one newline-terminated JSON line carrying
 * "v" 2, a rising id and the op. Replies come back the same way, and `call` matches them by id.
 * Reads use the reader descriptor and its receive time-out, while writes use a duplicate of it.
 * The free `call` opens a fresh connection for every request.
 */
#include "link/link.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/build_config.h"
#include "util/env.h"
#include "util/text.h"

namespace quillmere_app::link {

namespace {

constexpr std::size_t read_chunk = 8192;

const char* const went_away = "The Quillmere process went away.";
const char* const no_answer = "The Quillmere process didn't answer in time.";
const char* const unreadable = "The Quillmere process said something unreadable.";
const char* const unreachable = "The Quillmere process cannot be reached.";
const char* const program_unreadable = "The Quillmere program said something unreadable.";

// A connected socket to the path; none when nobody answers there.
std::optional<int> connect_to(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // sun_path must hold the path and its terminating NUL, so a path that would be cut short is
    // refused rather than truncated.
    if (text.size() >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    return fd;
}

// Sets the socket's receive time-out; a zero time-out waits without limit.
bool set_read_limit(int fd, ReadLimit limit) {
    timeval tv{};
    if (limit) {
        // For example, 60 s becomes 60'000'000 µs, which splits into tv_sec 60 and tv_usec 0.
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(*limit).count();
        tv.tv_sec = static_cast<time_t>(us / 1'000'000);
        tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
        // An all-zero timeval means no time-out to SO_RCVTIMEO, so a limit that rounds down to
        // zero, such as 0 ms, is raised to 1 µs and still times out.
        if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
    }
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL: a closed connection is an error here, never a SIGPIPE.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A send that writes nothing would loop forever with bytes still left, so it counts as a
        // failure along with real errors.
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The program that `ensure` runs for an application whose executable is there.
std::string resident_program(const std::optional<std::filesystem::path>& executable) {
    // An empty QUILLMERE_BIN counts as unset.
    if (const char* bin = std::getenv("QUILLMERE_BIN"); bin != nullptr && *bin != '\0') return bin;
    if (executable && executable->has_parent_path()) {
        const auto beside = executable->parent_path() / "quillmere";
        std::error_code ec;
        if (std::filesystem::exists(beside, ec)) return beside.native();
    }
    return "quillmere";
}
}  // namespace

std::filesystem::path socket_path() { return util::data_folder() / "quillmere.sock"; }

bool is_reply_to(const Json& line, std::uint64_t id) {
    const auto found = util::as_u64(util::field(line, "id"));
    return found && *found == id;
}

Conn::Conn(util::Descriptor reader, util::Descriptor writer) : reader_(std::move(reader)), writer_(std::move(writer)) {}

Result<Conn> Conn::open(ReadLimit limit) {
    auto fd = connect_to(socket_path());
    if (!fd) {
        // The resident is started at most once per open; if the socket still doesn't answer
        // afterwards, the error is `unreachable`.
        if (auto started = ensure(); !started) return util::fail(started.error());
        fd = connect_to(socket_path());
        if (!fd) return util::fail(unreachable);
    }
    util::Descriptor reader(*fd);
    // The limit is set before the greeting, so the wait for the "hello" reply is already bounded.
    if (!set_read_limit(reader.get(), limit)) return util::fail(util::os_error(errno));
    // The duplicate gives reader_ and writer_ separate close-on-exec descriptors on the same
    // socket, and each one closes its own.
    const int copy = ::fcntl(reader.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return util::fail(util::os_error(errno));
    Conn conn(std::move(reader), util::Descriptor(copy));
    const Json hello = {{"version", util::build::version}, {"protocol", 2}};
    if (auto greeted = conn.call("hello", hello); !greeted) return util::fail(greeted.error());
    return conn;
}

Result<std::uint64_t> Conn::send(std::string_view op, const Json& args) {
    const std::uint64_t id = next_id_++;
    // Arguments that aren't an object are replaced by an empty one, and "v", "id" and "op"
    // overwrite any keys of the same name.
    Json request = args.is_object() ? args : Json::object();
    request["v"] = 2;
    request["id"] = id;
    request["op"] = op;
    if (!write_all(writer_.get(), util::dump(request) + "\n")) return util::fail(went_away);
    return id;
}

Result<std::string> Conn::read_line() {
    std::size_t scanned = 0;
    for (;;) {
        if (const auto newline = buffer_.find('\n', scanned); newline != std::string::npos) {
            std::string line = buffer_.substr(0, newline + 1);
            buffer_.erase(0, newline + 1);
            return line;
        }
        // The next search starts at the old end of the buffer, so bytes already checked are not
        // scanned again.
        scanned = buffer_.size();
        char chunk[read_chunk];
        const ssize_t n = ::read(reader_.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return util::fail(util::os_error(errno));
        // At end of stream the leftover bytes are returned without "\n", which is an empty string
        // when nothing was left.
        if (n == 0) return std::exchange(buffer_, std::string());
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

Result<Json> Conn::recv() {
    auto line = read_line();
    // A failed read, including a time-out, and a line that isn't valid UTF-8 both become
    // `no_answer`.
    if (!line || !util::is_valid_utf8(*line)) return util::fail(no_answer);
    if (line->empty()) return util::fail(went_away);
    auto value = parse_json(*line);
    if (!value) return util::fail(unreadable);
    return std::move(*value);
}

Result<Json> Conn::call(std::string_view op, const Json& args) {
    const auto id = send(op, args);
    if (!id) return util::fail(id.error());
    for (;;) {
        auto line = recv();
        // Any error also ends the loop, and every line with another id is dropped.
        if (!line || is_reply_to(*line, *id)) return line;
    }
}

Result<Json> call(std::string_view op, const Json& args) {
    auto conn = Conn::open(call_read_limit);
    if (!conn) return util::fail(conn.error());
    return conn->call(op, args);
}

const std::optional<std::filesystem::path>& executable() {
    // The static is initialised once, at the first call, and later calls return that same path.
    static const std::optional<std::filesystem::path> path = util::executable_path();
    return path;
}

Result<Json> ensure() { return ensure(executable()); }

Result<Json> ensure(const std::optional<std::filesystem::path>& executable) {
    const std::string program = resident_program(executable);
    const auto run = util::run_capture(program, {"ensure-resident", "--exact"});
    if (!run) return util::fail("could not run " + program + ": " + run.error());
    // On a non-zero exit the error is the program's stderr, made valid UTF-8 and trimmed.
    if (run->exit_code != 0) return util::fail(util::trim(util::lossy_utf8(run->errors)));
    auto printed = parse_json(run->output);
    if (!printed) return util::fail(program_unreadable);
    return std::move(*printed);
}

}  // namespace quillmere_app::link
