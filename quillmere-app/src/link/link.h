#pragma once
// The application's only road to the resident: blocking requests over the
// resident's socket, and the start of the resident through the `quillmere`
// program that the application carries.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "link/json.h"
#include "util/platform.h"
#include "util/result.h"

namespace quillmere_app::link {

using util::Result;

// How long one read may wait for the resident; none waits without limit.
using ReadLimit = std::optional<std::chrono::milliseconds>;
// The limit of every read of `link::call`.
inline constexpr std::chrono::milliseconds call_read_limit{std::chrono::seconds(60)};

// "quillmere.sock" in the data folder: QUILLMERE_HOME, else
// "Library/Application Support/Quillmere" under HOME (or "."). Both
// settings are trimmed; the folder is never created here.
std::filesystem::path socket_path();

// One open connection that has passed the greeting. It belongs to one
// thread at a time; dropping it closes the connection.
class Conn {
public:
    // Connects (starting the resident once with `ensure` when nobody
    // answers), sets the read limit and greets with op "hello".
    static Result<Conn> open(ReadLimit limit);

    // Writes one request line; the request id used.
    Result<std::uint64_t> send(std::string_view op, const Json& args);
    // Reads and parses the next line.
    Result<Json> recv();
    // Sends one request and returns the line that carries its id, skipping
    // every other line (events, stray replies).
    Result<Json> call(std::string_view op, const Json& args);

    Conn(Conn&&) noexcept = default;
    Conn& operator=(Conn&&) noexcept = default;

private:
    Conn(util::Descriptor reader, util::Descriptor writer);
    // The next line with its "\n" (none at its end when the stream ended
    // first); an error when the read failed.
    Result<std::string> read_line();

    util::Descriptor reader_;
    util::Descriptor writer_;  // a duplicate of the reader's descriptor
    std::uint64_t next_id_ = 1;
    std::string buffer_;  // bytes read past the last line handed out
};

// Whether the line is the reply to request `id`: its "id" is a JSON whole
// number, not negative, equal to it (1.0 and "1" are not).
bool is_reply_to(const Json& line, std::uint64_t id);

// One request on a connection of its own, each read limited to 60 s.
Result<Json> call(std::string_view op, const Json& args);

// The application's executable as the system named it at the first call,
// which the application makes at start. After an update has swapped the
// bundle this path holds the new version, where the system's own answer
// would follow the old, renamed one. None when the system cannot tell.
const std::optional<std::filesystem::path>& executable();

// Runs `quillmere ensure-resident --exact` and returns the JSON value it
// printed: the program named by QUILLMERE_BIN, else "quillmere" beside the
// application's executable when that file exists, else "quillmere" on PATH.
Result<Json> ensure();
// The same for an application whose executable is at that path.
Result<Json> ensure(const std::optional<std::filesystem::path>& executable);

}  // namespace quillmere_app::link
