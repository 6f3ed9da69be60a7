#pragma once
// The service's WebSocket streams on a FakeService: /v1/stream/personal and
// /v1/stream/t/{team}. Every frame a client sends is recorded in order; a
// test pushes texts, closes with a code, drops the TCP connection, or has
// the upgrade refused with an HTTP status or answered late. It serves over
// TLS too when the service does.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_service.h"
#include "util/json.h"

namespace testing_support {

struct StreamFrame {
    std::uint64_t connection = 0;  // the stream it came on, numbered from 1
    std::string path;              // the stream's path
    std::string text;
    util::Json json() const;       // null when not JSON
};

class FakeStream {
public:
    explicit FakeStream(FakeService& service);
    ~FakeStream();

    // Every text frame received, in arrival order.
    std::vector<StreamFrame> frames() const;
    // The parsed frames other than pings.
    std::vector<util::Json> messages() const;
    // Waits until the predicate holds for the frames; false when the limit passed first.
    bool wait_for(const std::function<bool(const std::vector<StreamFrame>&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    // Waits until n messages (pings left out) have arrived.
    bool wait_for_messages(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

    // The newest subscription id of the last "hold" message, once it is not
    // `before`; empty when none came within the limit.
    std::string wait_for_new_hold(const std::string& before,
                                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    // Streams accepted so far, and those still open.
    std::uint64_t accepted() const;
    std::size_t open_count() const;
    bool wait_for_accepted(std::uint64_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

    // Each acts on every open stream.
    void push(const util::Json& message);
    void close_with(std::uint16_t code, std::string reason = "");
    void drop();

    // Later upgrades are answered only after this long.
    void delay_upgrades(std::chrono::milliseconds delay);
    // While set, upgrades are answered with this HTTP status instead.
    void refuse_with(std::optional<unsigned> status);

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace testing_support
