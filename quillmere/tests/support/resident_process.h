#pragma once
// Running the real program as a resident in a test's data folder, and
// talking to it over its socket as a client would.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace testing_support {

using namespace std::chrono_literals;

// Polls the condition every 5 ms until it holds or the time is up.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s);
// Waits for the file to exist.
bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds limit = 5s);
// The lines of the data folder's log that contain the text.
std::vector<std::string> log_lines_with(const std::filesystem::path& home, const std::string& text);

// A process of the program (QUILLMERE_BIN unless another is given) with the
// data folder set and the file token store chosen; its output goes to
// "test.out" in the data folder. Killed and reaped when the object goes.
class Program {
public:
    struct Options {
        std::vector<std::string> args = {"resident"};
        std::map<std::string, std::string> env;  // added to (or replacing) the test's environment
        std::string program = QUILLMERE_BIN;
    };

    Program(const std::filesystem::path& home, Options options);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }
    // The exit code once the process has ended within the limit; none when it
    // still runs (or was ended by a signal).
    std::optional<int> wait_exit(std::chrono::milliseconds limit = 5s);
    bool running();
    void kill_now();

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::optional<int> code_;
};

// A resident of the real program, started and listening.
struct ResidentOptions {
    bool stay = false;
    std::map<std::string, std::string> env;
    std::string program = QUILLMERE_BIN;
};
Program::Options resident_options(const ResidentOptions& options);

// A blocking client connection to a socket path, with time limits on reads.
class Client {
public:
    // Connects, trying again until the limit (the resident may still be starting).
    static std::optional<Client> connect(const std::filesystem::path& socket, std::chrono::milliseconds limit = 5s);
    Client(Client&& other) noexcept;
    Client& operator=(Client&&) = delete;
    ~Client();

    bool send_bytes(const std::string& bytes);
    // Ends the sending direction: the other side sees the end of input.
    void finish_sending();
    // The next line without its "\n"; none at the end of input, on an error
    // or when nothing came within the limit.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = 5s);
    // True when the other side closed the connection (or reset it) within
    // the limit and sent nothing more.
    bool closed_without_data(std::chrono::milliseconds limit = 5s);
    // Sends the object as one line and parses the next line; null when no
    // line or no JSON came.
    util::Json request(const util::Json& object);

private:
    explicit Client(int fd) : fd_(fd) {}
    int fd_ = -1;
    std::string pending_;
};

// The data folder's socket path.
std::filesystem::path socket_in(const std::filesystem::path& home);

// Asks the resident of the data folder, if one listens, to stop, and waits
// for its socket to go: for residents that the program under test started.
void stop_resident(const std::filesystem::path& home);

}  // namespace testing_support
