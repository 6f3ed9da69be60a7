#pragma once
// A client WebSocket over ws:// or wss:// for the service connection. The
// WebSocket library stays inside websocket.cpp.
//
// One task reads and one task writes at a time, both on the strand the
// socket was opened on.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "resident/state/signals.h"

namespace resident {

struct WsFrame {
    enum class Kind {
        Text,     // a text frame: `text`
        Close,    // a close frame: `code` (1005 when it had none) and `reason`
        Ignored,  // a binary frame
        Ended,    // the stream ended without a close frame
        Broken,   // reading failed: `text` is the error
    };
    Kind kind = Kind::Ignored;
    std::string text;
    std::uint16_t code = 1005;
    std::string reason;
};

struct WsOpenFailure {
    enum class Kind {
        BadAddress,  // the address is not a ws or wss URL: `message`
        TimedOut,  // no WebSocket within the limit
        Refused,   // the server answered the opening request with HTTP `status`
        Other,     // `message` is the error
    };
    Kind kind = Kind::Other;
    unsigned status = 0;
    std::string message;
};

class WebSocket {
public:
    // Opens the WebSocket at the address on the calling task's executor,
    // sending only one header besides the protocol's own: Authorization.
    // Its TCP connection keeps itself alive, so that a service that vanished
    // without closing makes reading fail within about two minutes.
    static Task<std::expected<std::shared_ptr<WebSocket>, WsOpenFailure>> open(std::string url, std::string authorization,
                                                                                std::chrono::milliseconds limit);

    ~WebSocket();
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    // The next frame; pings and pongs are answered and skipped.
    Task<WsFrame> read();
    // Writes one text frame; false when the write failed.
    Task<bool> write_text(std::string text);
    // Sends a close frame without a code and waits (a few seconds at most)
    // for the server's answer.
    Task<void> close();
    // Closes the TCP connection at once; a pending read ends.
    void drop();

    struct Impl;

private:
    explicit WebSocket(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// False for a value no header may carry: a byte below 32 other than a tab, or 127.
bool is_header_value(std::string_view value);

}  // namespace resident
