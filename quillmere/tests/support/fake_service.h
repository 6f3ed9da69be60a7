#pragma once
// A local stand-in for the Quillmere service: an HTTP/1.1 server on
// 127.0.0.1 (an ephemeral port) with its own I/O thread. Tests script its
// routes and read the log of every request it received.
//
// Each connection is served by its own coroutine that reads requests one
// after another (keep-alive), logs each one, and answers it from the newest
// route that matches (404 when none does).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.h"

namespace testing_support {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

struct FakeRequest {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;    // the target up to "?"
    std::string query;   // the target after "?"; empty when there is none
    FakeHeaders headers;
    std::string body;
    std::uint64_t connection = 0;  // the connection it came on, numbered from 1

    // The first header of that name (any case), or null.
    const std::string* header(std::string_view name) const;
    // The body parsed as JSON; null when it is not JSON.
    util::Json json() const;
};

struct FakeResponse {
    unsigned status = 200;
    FakeHeaders headers;
    std::string body;
    // Waits this long before answering (without holding up other connections).
    std::chrono::milliseconds delay{0};
    // Never answers: the connection is held open until the client closes it.
    bool no_answer = false;
    // Written as it is in place of a response built from the fields above
    // (status, headers and body are then ignored); with no_answer the
    // connection is held open afterwards, else it is closed.
    std::optional<std::string> raw;
    // Closes the connection after answering.
    bool close = false;

    static FakeResponse json(unsigned status, const util::Json& body);
    static FakeResponse text(unsigned status, std::string body);
    static FakeResponse silent();
};

// Runs on the service's I/O thread; it must not block for long.
using FakeHandler = std::function<FakeResponse(const FakeRequest&)>;

// Takes over connections that ask for a WebSocket (support/fake_upgrade.h).
struct FakeUpgradeHook;

enum class FakeTransport {
    plain,            // http://
    tls_self_signed,  // https:// with a certificate for 127.0.0.1 that no one trusts
    tls_trusted,      // https:// with a certificate for 127.0.0.1 from the tests' own root
    tls_other_name,   // https:// with a certificate for other.example from the tests' own root
};

class FakeService {
public:
    explicit FakeService(FakeTransport transport = FakeTransport::plain);
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    // "http://127.0.0.1:PORT" (https for TLS), without a trailing "/".
    std::string url() const;
    std::uint16_t port() const;

    // Routes by method ("*" for any) and exact path, or path prefix. The
    // newest matching route answers, so a test can override an earlier one.
    void route(std::string method, std::string path, FakeHandler handler);
    void route_prefix(std::string method, std::string prefix, FakeHandler handler);

    // Every request received so far, in arrival order.
    std::vector<FakeRequest> requests() const;
    std::size_t request_count() const;
    // Waits until at least n requests have arrived; false when the limit passed first.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const;
    void clear_requests();

    // Closes every open connection, idle kept-alive ones included, as a
    // server does that drops idle connections. Returns once they are closed.
    void close_connections();

    // Hands every later request that asks for a WebSocket upgrade to the hook
    // (after logging it) instead of the routes.
    void set_upgrade_hook(std::shared_ptr<FakeUpgradeHook> hook);

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace testing_support
