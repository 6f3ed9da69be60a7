#pragma once
// How a client reaches the resident: connecting, probing, starting one when
// nobody answers, and judging a resident that answers "hello".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "local/wire.h"
#include "util/json.h"
#include "util/platform.h"
#include "util/result.h"

namespace local {

inline constexpr std::string_view could_not_start =
    "The Quillmere process could not be started (see `quillmere log`).";

// Connects to the socket; nothing is sent. The failure is the system's text.
boost::asio::awaitable<util::Result<LocalConn>> connect(const std::filesystem::path& socket);

// A connection to the socket made without an event loop; none when nobody
// takes it.
std::optional<util::Descriptor> connect_socket(const std::filesystem::path& socket);
// Whether a connection to the socket succeeds; the connection is closed at
// once and nothing is sent.
bool can_connect(const std::filesystem::path& socket);
// Whether a resident listens on this data folder's socket.
bool probe();

// Checks up to 100 times, 50 ms apart, until the socket file exists and
// takes a connection; whether it did.
boost::asio::awaitable<bool> wait_until_listening(const std::filesystem::path& socket);

// The arguments of "hello": this program's version and protocol.
util::Json hello_args();

// The program a client starts as the resident: this one unless a caller (a
// test) names another file.
struct StartWith {
    std::optional<std::filesystem::path> program;
};

// A connection to a usable resident on which "hello" (request 1) has been
// answered: found, or started, or put in the place of a resident of another
// version. The failure is a sentence for the person.
boost::asio::awaitable<util::Result<LocalConn>> connect_or_start();
// The same, starting the program the caller names when none answers.
boost::asio::awaitable<util::Result<LocalConn>> connect_or_start(StartWith start);

// Starts a resident for this data folder (the installed service first, else
// a detached `quillmere resident`); does not wait for it to listen.
util::Result<void> start_resident(const StartWith& start = {});

// What the running program says of itself when it judges a resident.
struct ThisProgram {
    std::string build;
    std::string exe;
    std::string version;
    std::string app;  // where the menu bar application lives, without a trailing "/"
};
ThisProgram this_program();

// The running resident can be used without further judgement.
bool resident_current(const util::Json& hello);

// The objection that forbids this program to replace the running resident.
std::optional<std::string> replace_refusal(const ThisProgram& self, const util::Json& hello);

// What to do with a resident that is not current.
struct ResidentVerdict {
    enum class Kind { Replace, Keep, Refuse };
    Kind kind = Kind::Replace;
    std::string refusal;  // the error of Refuse
};
ResidentVerdict resident_verdict(const ThisProgram& self, const util::Json& hello);

}  // namespace local
