/*
 * Keeps one streaming connection per space to the service, with a token keeper beside it.
 * start_link spawns at most one task per space running socket_loop, which waits until the space
 * holds a subscription and then makes connection attempts with a doubling pause. Each attempt
 * funnels three producers, the socket reader, the outgoing queue and a ping ticker, into one
 * channel that serve drains, so socket writes come only from serve. Deliveries serve takes in go
 * through after_saves, which sends receipts only after their state is on disk. The space's Link,
 * under the links lock, holds started, connected, the outgoing sender and the last error.
 */
#include "resident/service/service_link.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "resident/service/service_messages.h"
#include "resident/service/websocket.h"
#include "resident/state/messages.h"
#include "resident/state/state.h"
#include "resident/tokens/cached_token.h"
#include "resident/tokens/refresh.h"
#include "util/addresses.h"
#include "util/env.h"
#include "util/log.h"
#include "util/tasks.h"

namespace resident {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kConnectLimit = std::chrono::seconds(20);
constexpr std::int64_t kPingEveryMs = 30'000;
constexpr std::int64_t kIdleRecheckMs = 30'000;
constexpr std::int64_t kMaxDelayS = 30;
// An attempt that stayed open this long resets the reconnect pause to 1 s.
constexpr auto kSteadyOpen = std::chrono::seconds(60);
// Minimum pause after a 4403 or 4404 close while the space is still signed in.
constexpr std::int64_t kRefusedWaitMs = 5000;
constexpr std::int64_t kKeeperNoTokenMs = 30'000;
// Floor on the keeper's sleep, so an overdue token does not make it spin.
constexpr std::int64_t kKeeperMinMs = 500;
constexpr std::int64_t kKeeperBackoffFirstMs = 5000;
// The keeper's back-off runs 5, 10, 20, 40, 80, 160 s, then stays at 300 s.
constexpr std::int64_t kKeeperBackoffMaxMs = 300'000;

std::int64_t now() { return static_cast<std::int64_t>(util::now_ms()); }

struct Ping {};
// What the serving loop waits for: a queued message, a ping tick, a frame.
using Event = std::variant<OutgoingMessage, Ping, WsFrame>;
using Events = asio::experimental::concurrent_channel<void(boost::system::error_code, Event)>;
// When the channel is full, async_send waits, so producers slow down rather than frames being
// dropped.
constexpr std::size_t kEventRoom = 64;

// How an attempt ended.
struct AttemptEnd {
    // Set for an attempt that failed; empty for a clean close.
    std::optional<std::string> failure;
    bool was_open = false;
    Clock::duration open_for{};
    std::int64_t wait_at_least_ms = 0;  // asked by a close code
};

// Only the failure is set; attempt fills in was_open and open_for after serving.
AttemptEnd failed(std::string text) { return AttemptEnd{std::move(text)}; }

// Hands the event to the serving loop; false once the loop has gone.
Task<bool> send_event(const std::shared_ptr<Events>& events, Event& event) {
    boost::system::error_code ec;
    const boost::system::error_code none;
    // The send fails once the channel is closed, which is how producers learn the serving loop is
    // gone.
    co_await events->async_send(none, std::move(event), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

// The one reader of the socket: frames go to the serving loop in order, up
// to the frame that ends the stream.
Task<void> read_frames(std::shared_ptr<WebSocket> socket, std::shared_ptr<Events> events) {
    for (;;) {
        WsFrame frame = co_await socket->read();
        // These three kinds end the reader only after being forwarded, so serve always receives
        // the frame that finishes the stream.
        const bool last = frame.kind == WsFrame::Kind::Close || frame.kind == WsFrame::Kind::Ended ||
                          frame.kind == WsFrame::Kind::Broken;
        Event event(std::move(frame));
        const bool ok = co_await send_event(events, event);
        if (!ok || last) co_return;
    }
}

Task<void> forward_outgoing(OutgoingReceiver receiver, std::shared_ptr<Events> events) {
    for (;;) {
        OutgoingMessage message = co_await receiver.receive();
        Event event(std::move(message));
        const bool ok = co_await send_event(events, event);
        if (!ok) co_return;
    }
}

Task<void> tick_pings(std::shared_ptr<Events> events) {
    for (;;) {
        Event event(Ping{});
        const bool ok = co_await send_event(events, event);
        if (!ok) co_return;
        // The first ping goes at once, then one every 30 s.
        co_await util::sleep_ms(kPingEveryMs);
    }
}

// What waits for a write, in the order the frames came; none ends the line.
using AfterSaves = AsyncQueue<std::optional<AfterSave>>;

// Announces each delivery taken in and sends its receipt once the write that
// covers it has ended, one after the other, so that receipts keep the order
// of their deliveries and none goes out before its delivery is on disk. The
// frames meanwhile are read and taken in without waiting.
Task<void> after_saves(std::shared_ptr<ResidentState> state, std::shared_ptr<AfterSaves> line, OutgoingSender sender) {
    for (;;) {
        std::optional<AfterSave> next = co_await line->pop();
        // The nullopt that attempt pushes after serving ends this task.
        if (!next) co_return;
        // Each item waits for its own write in turn, so a later item never goes ahead of an
        // earlier one even if its write finishes first.
        const util::Result<void> on_disk = co_await saved(*state, next->ticket);
        if (next->announce) changed(*state);
        // A failed write still announces; only the receipt is held back. After a disconnect the
        // sender leads nowhere.
        if (on_disk && next->receipt) sender.send(OutgoingMessage::of_json(*next->receipt));
    }
}

// Serves an open connection until it ends.
Task<AttemptEnd> serve(std::shared_ptr<ResidentState> state, std::string space, std::shared_ptr<WebSocket> socket,
                       std::shared_ptr<Events> events, std::shared_ptr<AfterSaves> waiting) {
    for (;;) {
        boost::system::error_code ec;
        Event event = co_await events->async_receive(asio::redirect_error(asio::use_awaitable, ec));
        // A receive error means the channel was closed or cancelled.
        if (ec) co_return failed("the socket broke");
        if (auto* message = std::get_if<OutgoingMessage>(&event)) {
            if (message->kind == OutgoingMessage::Kind::Close) {
                co_await socket->close();
                // A requested close ends with no failure, so socket_loop logs nothing but still
                // pauses.
                co_return AttemptEnd{};
            }
            std::string text = std::move(message->text);
            const bool written = co_await socket->write_text(std::move(text));
            if (!written) co_return failed("the socket broke");
            continue;
        }
        if (std::holds_alternative<Ping>(event)) {
            std::string ping(kPingText);
            // The ping write's result is not checked; a broken socket still reaches serve as the
            // reader's Ended or Broken frame.
            co_await socket->write_text(std::move(ping));
            continue;
        }
        WsFrame& frame = std::get<WsFrame>(event);
        switch (frame.kind) {
        case WsFrame::Kind::Text: {
            // Unparsable text becomes null and is still handed to on_service_message.
            util::Json message = util::parse_json(frame.text).value_or(util::Json(nullptr));
            if (auto after = on_service_message(state, space, message)) waiting->push(std::move(after));
            break;
        }
        case WsFrame::Kind::Ignored:
            break;
        case WsFrame::Kind::Close: {
            util::log_line(space, fmt::format("socket closed by the service ({} {})", frame.code, frame.reason));
            AttemptEnd end;
            // All three codes force a token refresh; only 4403 and 4404 add the 5 s minimum, and
            // only if the space is still signed in after the refresh.
            if (frame.code == 4401 || frame.code == 4403 || frame.code == 4404) {
                co_await refresh_token(state, space, true);
                if (frame.code != 4401 && signed_in(*state, space)) end.wait_at_least_ms = kRefusedWaitMs;
            }
            co_return end;
        }
        case WsFrame::Kind::Ended:
            co_return failed("the socket closed");
        case WsFrame::Kind::Broken:
            co_return failed(fmt::format("the socket broke: {}", frame.text));
        }
    }
}

void mark_connected(ResidentState& state, const std::string& space, std::optional<OutgoingSender> sender) {
    // Passing no sender marks the link disconnected and drops its sender, so no more messages
    // queue for the old socket.
    const bool connected = sender.has_value();
    state.links.with([&](Links& links) {
        Link& link = links[space];
        link.outgoing = std::move(sender);
        link.connected = connected;
    });
    changed(state);
}

// One connection attempt: token, opening, serving, closing.
Task<AttemptEnd> attempt(std::shared_ptr<ResidentState> state, std::string space) {
    auto token = co_await refresh_token(state, space, false);
    if (!token) co_return failed(token.error());
    const std::string authorization = "Bearer " + *token;
    // The Authorization text must pass is_header_value before it goes into the opening request.
    if (!is_header_value(authorization)) co_return failed("bad token");

    auto opened = co_await WebSocket::open(stream_url(space), authorization, kConnectLimit);
    if (!opened) {
        const WsOpenFailure& why = opened.error();
        switch (why.kind) {
        case WsOpenFailure::Kind::BadAddress:
            co_return failed(why.message);
        case WsOpenFailure::Kind::TimedOut:
            co_return failed("connecting timed out");
        case WsOpenFailure::Kind::Refused:
            // Only 401 and 404 refusals force a refresh; other statuses just fail the attempt.
            if (why.status == 401 || why.status == 404) co_await refresh_token(state, space, true);
            co_return failed(fmt::format("the service refused the socket ({})", why.status));
        case WsOpenFailure::Kind::Other:
            co_return failed(fmt::format("could not connect: {}", why.message));
        }
    }
    std::shared_ptr<WebSocket> socket = std::move(*opened);
    const auto opened_at = Clock::now();
    auto executor = co_await asio::this_coro::executor;
    // A fresh channel per attempt, so nothing from an earlier socket reaches this one.
    auto events = std::make_shared<Events>(executor, kEventRoom);
    auto [sender, receiver] = make_outgoing_queue();

    // The sender is registered before anything is queued, and the auth message is queued ahead of
    // send_hold's messages.
    mark_connected(*state, space, sender);
    sender.send(OutgoingMessage::of_json(auth_message(*token)));
    send_hold(*state, space);
    util::log_line(space, "socket connected");

    auto waiting = std::make_shared<AfterSaves>();
    // The reader and after_saves are not aborted: the reader ends on its last frame or when the
    // channel closes, after_saves on the nullopt.
    asio::co_spawn(executor, read_frames(socket, events), util::log_if_failed("the reader of " + space));
    TaskHandle forwarder = spawn_abortable(executor, "the outgoing queue", forward_outgoing(std::move(receiver), events));
    TaskHandle pinger = spawn_abortable(executor, "the pinger", tick_pings(events));
    asio::co_spawn(executor, after_saves(state, waiting, sender), util::log_if_failed("the receipts of " + space));

    AttemptEnd end = co_await serve(state, space, socket, events, waiting);

    // What is already taken in is still announced once written; its
    // receipts go nowhere now (the service sends those deliveries again).
    waiting->push(std::nullopt);
    // Clearing the link's sender stops new messages being queued for the ended socket.
    mark_connected(*state, space, std::nullopt);
    forwarder.abort();
    pinger.abort();
    // Closing the channel makes any pending send_event return false, so the reader stops too.
    events->close();
    socket->drop();
    end.was_open = true;
    // open_for counts from the handshake's end, not from the token request.
    end.open_for = Clock::now() - opened_at;
    co_return end;
}

bool holds_nothing(ResidentState& state, const std::string& space) {
    return held_subscription_ids(state, space).empty();
}

Task<void> wait_for_something_held(std::shared_ptr<ResidentState> state, std::string space) {
    // Armed before the check, so a change between the check and the wait is not missed.
    auto waiter = state->change_notifier.arm();
    if (!holds_nothing(*state, space)) co_return;
    // Returns on any change or after 30 s; socket_loop then checks again.
    co_await (waiter.wait() || util::sleep_ms(kIdleRecheckMs));
}

bool has_token(ResidentState& state, const std::string& space) {
    return state.links.with([&](Links& links) { return links[space].token.has_value(); });
}

std::int64_t keeper_wait(ResidentState& state, const std::string& space) {
    const std::int64_t at = now();
    return state.links.with([&](Links& links) {
        auto found = links.find(space);
        if (found == links.end() || !found->second.token) return kKeeperNoTokenMs;
        const Link& link = found->second;
        // Time left minus the renewal margin: valid_until 1,000,000, now 400,000 and a margin of
        // 100,000 give 500,000 ms; a negative result becomes 500.
        const std::int64_t due = link.valid_until - at - renewal_margin(link.obtained_at, link.valid_until);
        return std::max(due, kKeeperMinMs);
    });
}

bool refresh_failing(ResidentState& state, const std::string& space) {
    return state.links.with([&](Links& links) { return links[space].failed_refreshes > 0; });
}

// The token keeper: renews the access token as the cache stops handing it
// out, and backs off while refreshes fail.
Task<void> socket_token_step(std::shared_ptr<ResidentState> state, std::string space) {
    std::int64_t backoff = 0;
    for (;;) {
        // Armed before the link is read, so a token arriving during planning still wakes the wait
        // below.
        auto waiter = state->change_notifier.arm();
        const bool tokenless = !has_token(*state, space);
        std::int64_t wait = keeper_wait(*state, space);
        // While refreshes fail, the back-off outweighs a sooner renewal time.
        wait = std::max(wait, backoff);
        if (tokenless) {
            // A token may come at any moment (the connection's first refresh):
            // plan anew for it at once.
            auto woke = co_await (util::sleep_ms(wait) || waiter.wait());
            // Index 1 is the change notifier: plan again with the new state.
            if (woke.index() == 1) continue;
        } else {
            co_await util::sleep_ms(wait);
        }
        if (!signed_in(*state, space)) co_return;
        // With no token and nothing held, no refresh is made.
        if (!has_token(*state, space) && holds_nothing(*state, space)) continue;
        auto token = co_await refresh_token(state, space, false);
        // A token in hand still counts as failing while the link records failed refreshes.
        if (token && !refresh_failing(*state, space)) {
            backoff = 0;
        } else {
            backoff = backoff == 0 ? kKeeperBackoffFirstMs : std::min(backoff * 2, kKeeperBackoffMaxMs);
        }
    }
}

Task<void> socket_loop(std::shared_ptr<ResidentState> state, std::string space) {
    // Seconds, doubling after each attempt: 1, 2, 4, 8, 16, then 30 from there on.
    std::int64_t delay = 1;
    auto executor = co_await asio::this_coro::executor;
    TaskHandle keeper = spawn_abortable(executor, "the token keeper of " + space, socket_token_step(state, space));
    for (;;) {
        if (!signed_in(*state, space)) {
            // The keeper is aborted here; it also returns by itself once it sees the space signed
            // out.
            keeper.abort();
            co_return;
        }
        if (holds_nothing(*state, space)) {
            co_await wait_for_something_held(state, space);
            continue;
        }
        AttemptEnd end = co_await attempt(state, space);
        // A connection that stayed up a while starts the back-off afresh.
        if (end.was_open && end.open_for >= kSteadyOpen) delay = 1;
        if (end.failure) {
            state->links.with([&](Links& links) { links[space].last_error = end.failure; });
            util::log_line(space, fmt::format("socket: {} — again in {} s", *end.failure, delay));
        }
        // Even a clean close waits: a service that accepts and closes at
        // once must not drive a hot loop.
        const std::int64_t pause_ms = std::max(delay * 1000, end.wait_at_least_ms);
        co_await util::sleep_ms(pause_ms);
        delay = std::min(delay * 2, kMaxDelayS);
    }
}

Task<void> team_socket_task(std::shared_ptr<ResidentState> state, std::string space) {
    // Exceptions are caught so the started flag below is always cleared.
    try {
        co_await socket_loop(state, space);
    } catch (const std::exception& e) {
        util::log_line(space, fmt::format("the connection task stopped: {}", e.what()));
    }
    state->links.with([&](Links& links) {
        // Clearing started lets a later start_link spawn the task again for this space.
        if (auto found = links.find(space); found != links.end()) found->second.started = false;
    });
}

Task<void> refresh_task(std::shared_ptr<ResidentState> state, std::string space) {
    co_await refresh_token(state, space, true);
}

}  // namespace

std::string stream_url(std::string_view space) {
    std::string base = util::service_url();
    if (base.starts_with("https://")) base.replace(0, 5, "wss");
    else if (base.starts_with("http://")) base.replace(0, 4, "ws");
    if (space == "personal") return base + "/v1/stream/personal";
    // The space goes through util::path_segment before it enters the path.
    return fmt::format("{}/v1/stream/t/{}", base, util::path_segment(space));
}

void start_link(std::shared_ptr<ResidentState> state, std::string space) {
    // Before run sets the executor nothing starts and started stays false, so a later call can
    // still start the link.
    const bool runs = static_cast<bool>(state->executor);
    const bool start = state->links.with([&](Links& links) {
        Link& link = links[space];
        // An already started link is left alone, which keeps the count at one task per space.
        if (link.started || !runs) return false;
        link.started = true;
        return true;
    });
    if (!start) return;
    util::spawn_detached(state->executor, "the connection task of " + space, team_socket_task(state, space));
}

void start_refresh_task(std::shared_ptr<ResidentState> state, std::string space) {
    // Without an executor the refresh is skipped.
    if (!state->executor) return;
    auto executor = state->executor;
    util::spawn_detached(executor, "the refresh of " + space, refresh_task(std::move(state), space));
}

}  // namespace resident
