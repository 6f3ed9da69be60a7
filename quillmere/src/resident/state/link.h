#pragma once
// One space's service connection as the rest of the resident sees it: its
// entry in the links map of the resident state, and the queue through which
// every outgoing WebSocket message of the space travels.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "resident/state/signals.h"
#include "util/json.h"

namespace resident {

class ResidentState;

// One message for a space's WebSocket: a text (compact JSON), or a close
// without a close frame.
struct OutgoingMessage {
    enum class Kind { Text, Close };
    Kind kind = Kind::Text;
    std::string text;

    static OutgoingMessage of_text(std::string text) { return {Kind::Text, std::move(text)}; }
    static OutgoingMessage of_json(const util::Json& value) { return of_text(util::dump(value)); }
    static OutgoingMessage close() { return {Kind::Close, {}}; }
};

using OutgoingQueue = AsyncQueue<OutgoingMessage>;

// The sending end of a connection's outgoing queue; copies share the queue.
class OutgoingSender {
public:
    // Queues the message; false when the queue is closed (the connection has
    // ended), and the message is then dropped. Never blocks.
    bool send(OutgoingMessage message) const;

private:
    friend std::pair<OutgoingSender, class OutgoingReceiver> make_outgoing_queue();
    explicit OutgoingSender(std::shared_ptr<OutgoingQueue> queue) : queue_(std::move(queue)) {}
    std::shared_ptr<OutgoingQueue> queue_;
};

// The receiving end, owned by the connection loop; the queue closes when it
// goes.
class OutgoingReceiver {
public:
    OutgoingReceiver(OutgoingReceiver&&) noexcept = default;
    OutgoingReceiver& operator=(OutgoingReceiver&&) noexcept;
    ~OutgoingReceiver();
    // The next message, in the order queued; waits while the queue is empty.
    Task<OutgoingMessage> receive();

private:
    friend std::pair<OutgoingSender, OutgoingReceiver> make_outgoing_queue();
    explicit OutgoingReceiver(std::shared_ptr<OutgoingQueue> queue) : queue_(std::move(queue)) {}
    void close();
    std::shared_ptr<OutgoingQueue> queue_;
};

// A new unbounded queue, made for every connection.
std::pair<OutgoingSender, OutgoingReceiver> make_outgoing_queue();

// A space's entry in the links map. Entries are made on first use with these
// values and live until the resident exits; nothing of them is saved.
struct Link {
    std::optional<std::string> token;       // current access token
    std::int64_t valid_until = 0;           // ms; read only while token is set
    std::int64_t obtained_at = 0;           // ms; read only while token is set
    std::optional<std::string> last_error;  // last failure of the connection or a refresh
    std::optional<util::Json> paused;       // the service's "paused" message for the whole space
    std::optional<OutgoingSender> outgoing; // the live connection's queue
    std::uint64_t refreshes = 0;            // good token refreshes since the start
    bool connected = false;                 // the WebSocket is open
    bool started = false;                   // a connection task runs for the space
    // A rotated refresh token the store refused to keep, with the token it
    // replaced; used for the next refresh and written again until it sticks.
    std::optional<std::string> unsaved_refresh_token;
    std::optional<std::string> replaced_refresh_token;
    bool rewriting_refresh_token = false;   // a task writes the unsaved token again

    std::int64_t last_forced_refresh = 0;   // ms; forced refreshes are spaced out
    std::uint64_t failed_refreshes = 0;     // passing failures in a row
};

using Links = std::unordered_map<std::string, Link>;

// Queues the message on the space's live connection. False when the space has
// no live connection (no entry, no queue, or the connection just ended): the
// message is then dropped and nothing is kept for later. Takes the links
// mutex for the lookup only.
bool queue_on_link(ResidentState& state, std::string_view space, OutgoingMessage message);

}  // namespace resident
