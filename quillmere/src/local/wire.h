#pragma once
// The line protocol of quillmere.sock, both sides: one compact JSON object
// per line, requests numbered per connection, replies matched by "id".

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "util/json.h"
#include "util/result.h"

namespace local {

using Socket = boost::asio::local::stream_protocol::socket;

// The protocol generation this program speaks, sent as "v" on every request.
inline constexpr int protocol_version = 2;

// A send on the socket never blocks, and a peer that went away is an error,
// not a signal.
#ifdef MSG_NOSIGNAL
inline constexpr int send_flags = MSG_DONTWAIT | MSG_NOSIGNAL;
#else
inline constexpr int send_flags = MSG_DONTWAIT;
#endif

inline constexpr std::string_view went_away = "The Quillmere process went away.";
inline constexpr std::string_view unreadable = "The Quillmere process said something unreadable.";
inline constexpr std::string_view refused = "The Quillmere process refused it.";
inline constexpr std::string_view no_answer = "The Quillmere process did not answer in time.";

// A reader's buffer: bytes read past the current line wait here for the
// next one.
struct LineBuffer {
    explicit LineBuffer(std::size_t limit = std::string::npos) : line_limit(limit) {}
    std::string pending;
    std::size_t scanned = 0;  // bytes of `pending` known to hold no line feed
    bool ended = false;       // the end of input was seen: Asio would wait forever on another read
    std::size_t line_limit;   // the longest line read, without its line feed
    bool too_long = false;    // a line went past the limit: nothing more is read
};

// What the buffer gives before the next read: `ready` when it needs no more
// bytes, with the next line or none (see read_line).
struct BufferedLine {
    bool ready = false;
    std::optional<std::string> line;
};
BufferedLine take_buffered_line(LineBuffer& buffer);
// Marks the end of input: at a clean end the bytes after the last line feed
// are the last line; after a failed read nothing more is given.
void end_input(LineBuffer& buffer, bool clean);

// A socket with its reading buffer.
struct LineStream : LineBuffer {
    explicit LineStream(Socket s, std::size_t limit = std::string::npos) : LineBuffer(limit), socket(std::move(s)) {}
    Socket socket;
};

// The longest request line the resident reads: one stuck or hostile client
// cannot make it grow without bound.
inline constexpr std::size_t request_line_limit = 1024 * 1024;
inline constexpr std::string_view request_too_long =
    "The request is too long: the Quillmere process takes requests of at most 1 MiB.";

// The next line without its "\n" and without one "\r" before it; the bytes
// after the last "\n" at the end of input count as a last line. None at the
// end of input, on a read error, when the line is not valid UTF-8, or when it
// is longer than the stream's limit (`too_long` is then set).
boost::asio::awaitable<std::optional<std::string>> read_line(LineStream& stream);

// Writes the whole text; false when the write fails.
boost::asio::awaitable<bool> write_all(Socket& socket, std::string text);

// A client's open connection to the resident.
struct LocalConn {
    explicit LocalConn(Socket s) : stream(std::move(s)) {}
    LineStream stream;
    std::uint64_t next_id = 1;
};

// The request object: the arguments (an empty object when they are not an
// object) with "v", "id" and "op" set in this order.
util::Json build_request(std::string_view op, util::Json args, std::uint64_t id);

// Writes one request and returns the number it used. A request longer than
// the resident reads is not sent (`request_too_long`) and uses no number.
boost::asio::awaitable<util::Result<std::uint64_t>> send(LocalConn& conn, std::string_view op,
                                                         util::Json args);
// Reads one line and parses it as JSON, whatever its kind.
boost::asio::awaitable<util::Result<util::Json>> read_reply(LocalConn& conn);
// How long a client waits for the reply to the op: 5 s for "hello", 700 s
// for "api" (the service may hold a request 660 s), 60 s for the others;
// QUILLMERE_REPLY_LIMIT_MS, when set, for all of them. None for the streams
// ("wait", "listen", "watch"), whose waits keep their own rules.
std::optional<std::chrono::milliseconds> reply_limit(std::string_view op);

// The reply when its "ok" is true; a refusal becomes its "message"; a
// failure stays as it is.
util::Result<util::Json> accepted(util::Result<util::Json> reply);

// Sends the request and returns its reply when "ok" is true; a refusal
// becomes its "message". A reply that does not come within the op's
// reply_limit fails with `no_answer`.
boost::asio::awaitable<util::Result<util::Json>> call(LocalConn& conn, std::string_view op,
                                                      util::Json args);
// As call, but returns the matching reply whatever its "ok".
boost::asio::awaitable<util::Result<util::Json>> call_raw(LocalConn& conn, std::string_view op,
                                                          util::Json args);

// A new Unix stream socket that is not inherited by child processes.
util::Result<Socket> cloexec_socket(const boost::asio::any_io_executor& executor);

}  // namespace local
