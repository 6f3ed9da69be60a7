#pragma once
// A scripted stand-in for the resident on a data folder's socket: it answers
// "hello" as a current resident and every other request as the test's
// handler says. For testing clients whose resident side is not the point.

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
    enum class Kind { reply, close, silent };
    Kind kind = Kind::reply;
    util::Json body;  // for reply: the reply object; "v" and "id" are added

    static FakeReply with(util::Json body) { return {Kind::reply, std::move(body)}; }
    // Closes the connection without an answer.
    static FakeReply close() { return {Kind::close, nullptr}; }
    // Never answers; the connection stays open.
    static FakeReply silent() { return {Kind::silent, nullptr}; }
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
    // Stops listening and closes every connection (the socket file is removed
    // unless another has taken its place).
    void stop();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace testing_support
