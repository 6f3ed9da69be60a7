#pragma once
// A scripted stand-in for the resident on a data folder's socket: it answers
// "hello" as a current resident and every other request as the test's
// handler says. For testing clients whose resident side is not the point.
// A request answered with a stream (as "watch" is) keeps its connection for
// the lines the test pushes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace testing_support {

struct FakeReply {
    enum class Kind { reply, close, silent, lines, stream };
    Kind kind = Kind::reply;
    util::Json body;                 // for reply and stream: the reply object; "v" and "id" are added
    std::vector<std::string> lines;  // for lines

    static FakeReply with(util::Json body) { return {Kind::reply, std::move(body), {}}; }
    // Closes the connection without an answer.
    static FakeReply close() { return {Kind::close, nullptr, {}}; }
    // Never answers; the connection stays open.
    static FakeReply silent() { return {Kind::silent, nullptr, {}}; }
    // Writes these lines exactly as given, each followed by "\n".
    static FakeReply raw(std::vector<std::string> lines) { return {Kind::lines, nullptr, std::move(lines)}; }
    // Answers as "watch" does (or with the body given), then sends the lines
    // that the test pushes; what the client writes from then on is ignored.
    static FakeReply stream(util::Json body = {{"ok", true}, {"watching", true}}) {
        return {Kind::stream, std::move(body), {}};
    }
};

struct FakeLocalRequest {
    util::Json request;
    std::uint64_t connection = 0;  // numbered from 1
};

// Runs on the fake's own thread.
using FakeResidentHandler = std::function<FakeReply(const FakeLocalRequest&)>;

class FakeResident {
public:
    FakeResident(const std::filesystem::path& socket, FakeResidentHandler handler);
    // Answers "hello" as given (another version's reply, or a close), or as a
    // current resident when none is given.
    FakeResident(const std::filesystem::path& socket, FakeResidentHandler handler, std::optional<FakeReply> hello);
    ~FakeResident();
    FakeResident(const FakeResident&) = delete;
    FakeResident& operator=(const FakeResident&) = delete;

    // Every request but "hello", in arrival order.
    std::vector<FakeLocalRequest> requests() const;
    // Every line received, "hello" included, as it came (without its "\n").
    std::vector<std::string> lines() const;

    // How many streams are open.
    std::size_t streams() const;
    // Sends the line, followed by "\n", on every open stream.
    void push(const std::string& line);
    // Closes every open stream.
    void close_streams();
    // Stops listening and closes every connection (the socket file is removed
    // unless another has taken its place).
    void stop();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace testing_support
