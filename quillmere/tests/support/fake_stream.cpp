/*
 * Serves WebSocket streams on a FakeService by installing an upgrade hook that, for each
 * connection, may wait, may refuse with an HTTP status, or accepts the WebSocket. Each accepted
 * stream gets a number and a command channel, both registered in Shared. A detached reader
 * coroutine records incoming text frames, while the serving coroutine writes what test threads
 * broadcast: pushes, closes or drops. Shared's mutex guards everything the test threads and the
 * I/O thread both touch. Its condition variable wakes waiters both for new frames and for newly
 * accepted streams.
 */
#include "support/fake_stream.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/fake_upgrade.h"

namespace testing_support {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// Commands a test sends to every open stream: Push writes a text frame, Close sends a close frame
// with that code and reason, and Drop closes the TCP socket without a close handshake.
struct Push {
    std::string text;
};
struct Close {
    std::uint16_t code;
    std::string reason;
};
struct Drop {};
using Command = std::variant<Push, Close, Drop>;
using Commands = net::experimental::channel<void(boost::system::error_code, Command)>;
using Done = net::experimental::channel<void(boost::system::error_code)>;

// True for the personal stream, and for a team stream with at least one character after
// "/v1/stream/t/" (13 characters), so "/v1/stream/t/" alone is answered with 404.
bool is_stream_path(const std::string& path) {
    return path == "/v1/stream/personal" || (path.starts_with("/v1/stream/t/") && path.size() > 13);
}

}  // namespace

// Held through shared_ptr by the FakeStream, the hook and every coroutine, so it stays alive while
// a connection still runs after the FakeStream is gone.
struct FakeStream::Shared {
    mutable std::mutex mutex;
    // Notified both by record and after a stream is accepted; wait_for and wait_for_accepted wait
    // on it with different predicates.
    mutable std::condition_variable arrived;
    std::vector<StreamFrame> frames;
    std::uint64_t accepted = 0;
    // When set, each later upgrade is answered with this HTTP status instead of being accepted.
    std::optional<unsigned> refusal;
    std::chrono::milliseconds upgrade_delay{0};
    std::map<std::uint64_t, std::shared_ptr<Commands>> open;  // by stream number
    net::any_io_executor executor;                            // the service's I/O thread

    // Notifies after the lock is released, so woken waiters need not block on the mutex again.
    void record(StreamFrame frame) {
        {
            std::lock_guard lock(mutex);
            frames.push_back(std::move(frame));
        }
        arrived.notify_all();
    }

    // Copies the open map and the executor under the lock, then posts outside it. Before any
    // upgrade has run, the executor is empty and the command reaches no one. A stream accepted
    // after the copy does not get this command.
    void broadcast(const Command& command) {
        std::unique_lock lock(mutex);
        if (!executor) return;
        auto targets = open;
        auto on = executor;
        lock.unlock();
        for (auto& [number, commands] : targets) {
            // try_send does not wait: a stream whose channel is closed, or already holds 4096
            // commands, does not get the command.
            net::post(on, [commands, command] { commands->try_send(boost::system::error_code{}, command); });
        }
    }
};

namespace {

// Reads until any error, including the client's close and the socket closed by serve_stream. Only
// text frames are recorded, tagged with the stream number and path. On exit it closes the command
// channel, which ends serve_stream's receive loop, and signals done so serve_stream may return.
template <class Stream>
net::awaitable<void> read_frames(std::shared_ptr<FakeStream::Shared> shared, Stream& stream, std::uint64_t number,
                                 std::string path, std::shared_ptr<Commands> commands, std::shared_ptr<Done> done) {
    beast::flat_buffer buffer;
    for (;;) {
        beast::error_code ec;
        co_await stream.async_read(buffer, net::redirect_error(net::use_awaitable, ec));
        if (ec) break;
        if (stream.got_text()) shared->record({number, path, beast::buffers_to_string(buffer.data())});
        buffer.clear();
    }
    commands->close();
    done->try_send(boost::system::error_code{});
}

// Answers the upgrade with a plain HTTP response in the request's HTTP version, marked not
// keep-alive. Write errors are ignored, since the connection ends when the hook returns.
template <class Transport>
net::awaitable<void> refuse(Transport& socket, unsigned status, unsigned version) {
    http::response<http::string_body> response;
    response.version(version);
    response.result(status);
    response.body() = "refused";
    response.keep_alive(false);
    response.prepare_payload();
    beast::error_code ec;
    co_await http::async_write(socket, response, net::redirect_error(net::use_awaitable, ec));
}

// Templated over the plain socket and the TLS stream, so one body serves both transports.
template <class Transport>
net::awaitable<void> serve_stream(std::shared_ptr<FakeStream::Shared> shared, FakeRequest request,
                                  FakeUpgradeHook::Message message, Transport& socket) {
    auto executor = co_await net::this_coro::executor;
    std::optional<unsigned> refusal;
    std::chrono::milliseconds delay{0};
    {
        std::lock_guard lock(shared->mutex);
        // Stores the I/O executor so that broadcast has somewhere to post.
        shared->executor = executor;
        refusal = shared->refusal;
        delay = shared->upgrade_delay;
    }
    if (delay.count() > 0) {
        net::steady_timer timer(executor, delay);
        beast::error_code ignored;
        co_await timer.async_wait(net::redirect_error(net::use_awaitable, ignored));
    }
    // A path that is not a stream's is refused with 404 even when no refusal is set, and this 404
    // replaces a configured status. The delay still comes first.
    if (!is_stream_path(request.path)) refusal = 404;
    if (refusal) {
        co_await refuse(socket, *refusal, message.version());
        co_return;
    }
    ws::stream<Transport&> stream(socket);
    beast::error_code ec;
    // Accepts using the request the service already read, so no bytes are read again from the
    // socket. A failed handshake ends the connection without taking a stream number.
    co_await stream.async_accept(message, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;

    auto commands = std::make_shared<Commands>(executor, 4096);
    std::uint64_t number = 0;
    {
        std::lock_guard lock(shared->mutex);
        // The number is taken and the channel registered under one lock, so accepted and
        // open_count change together; numbering starts at 1.
        number = ++shared->accepted;
        shared->open[number] = commands;
    }
    // Wakes wait_for_accepted.
    shared->arrived.notify_all();
    auto done = std::make_shared<Done>(executor, 1);
    // The reader runs beside this loop, so frames are read on the same stream while commands are
    // written.
    net::co_spawn(executor, read_frames(shared, stream, number, request.path, commands, done), net::detached);

    for (;;) {
        // Fails once read_frames has closed the channel, which ends the loop.
        auto command = co_await commands->async_receive(net::redirect_error(net::use_awaitable, ec));
        if (ec) break;
        if (auto* push = std::get_if<Push>(&command)) {
            stream.text(true);
            co_await stream.async_write(net::buffer(push->text), net::redirect_error(net::use_awaitable, ec));
        } else if (auto* close = std::get_if<Close>(&command)) {
            ws::close_reason reason(static_cast<ws::close_code>(close->code), close->reason);
            // Sends the close frame and leaves at once; the reader then sees the end of the
            // stream.
            co_await stream.async_close(reason, net::redirect_error(net::use_awaitable, ec));
            break;
        } else {
            // Drop: the loop is left without a close frame, and the socket is closed below.
            break;
        }
    }
    {
        std::lock_guard lock(shared->mutex);
        // Removed before the socket is closed, so open_count no longer counts a stream that is
        // going away.
        shared->open.erase(number);
    }
    beast::error_code ignored;
    auto& tcp_socket = beast::get_lowest_layer(socket);
    // Acts on the TCP layer even under TLS, so the client sees the connection drop without a TLS
    // shutdown.
    tcp_socket.shutdown(tcp::socket::shutdown_both, ignored);
    tcp_socket.close(ignored);
    // The reader uses `stream`: wait until it has seen the closed socket.
    co_await done->async_receive(net::redirect_error(net::use_awaitable, ignored));
}

}  // namespace

util::Json StreamFrame::json() const { return util::parse_json(text).value_or(util::Json(nullptr)); }

// Installs the hook on the service; the lambda picks the transport out of the variant and passes
// serve_stream the matching stream type.
FakeStream::FakeStream(FakeService& service) : shared_(std::make_shared<Shared>()) {
    auto hook = std::make_shared<FakeUpgradeHook>();
    hook->take = [shared = shared_](FakeRequest request, FakeUpgradeHook::Message message,
                                    FakeTransportStream transport, beast::flat_buffer&) -> net::awaitable<void> {
        if (auto* plain = std::get_if<tcp::socket*>(&transport))
            return serve_stream(shared, std::move(request), std::move(message), **plain);
        return serve_stream(shared, std::move(request), std::move(message), *std::get<FakeTlsStream*>(transport));
    };
    service.set_upgrade_hook(std::move(hook));
}

FakeStream::~FakeStream() = default;

// Returns a copy taken under the lock, so it can be read while the I/O thread goes on recording.
std::vector<StreamFrame> FakeStream::frames() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->frames;
}

// Filters on the "type" field of a snapshot, so a frame pushed during the call is not included.
std::vector<util::Json> FakeStream::messages() const {
    std::vector<util::Json> out;
    for (const auto& frame : frames()) {
        util::Json parsed = frame.json();
        if (util::json_str(parsed, "type") != "ping") out.push_back(std::move(parsed));
    }
    return out;
}

// The predicate runs with the mutex held, so it must not call frames() or any other member that
// locks the mutex.
bool FakeStream::wait_for(const std::function<bool(const std::vector<StreamFrame>&)>& done,
                          std::chrono::milliseconds limit) const {
    std::unique_lock lock(shared_->mutex);
    return shared_->arrived.wait_for(lock, limit, [&] { return done(shared_->frames); });
}

// Re-parses every frame on each check, so the count comes from the full list each time.
bool FakeStream::wait_for_messages(std::size_t n, std::chrono::milliseconds limit) const {
    return wait_for(
        [n](const std::vector<StreamFrame>& frames) {
            std::size_t count = 0;
            for (const auto& frame : frames) {
                if (util::json_str(frame.json(), "type") != "ping") ++count;
            }
            return count >= n;
        },
        limit);
}

// Scans every frame on each check and keeps the last subscription id of the latest "hold" with a
// non-empty array. Example: holds with ["a"] and then ["a","b"], with before "a", give "b". On
// timeout the id is returned only if it differs from before.
std::string FakeStream::wait_for_new_hold(const std::string& before, std::chrono::milliseconds limit) const {
    std::string id;
    wait_for(
        [&](const std::vector<StreamFrame>& frames) {
            for (const auto& frame : frames) {
                const util::Json message = frame.json();
                const util::Json* subs = util::field(message, "subscriptions");
                if (util::json_str(message, "type") == "hold" && subs != nullptr && subs->is_array() && !subs->empty())
                    id = util::as_str(&subs->back()).value_or("");
            }
            return !id.empty() && id != before;
        },
        limit);
    return id != before ? id : std::string();
}

std::uint64_t FakeStream::accepted() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->accepted;
}

std::size_t FakeStream::open_count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->open.size();
}

bool FakeStream::wait_for_accepted(std::uint64_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(shared_->mutex);
    return shared_->arrived.wait_for(lock, limit, [&] { return shared_->accepted >= n; });
}

// The message is serialised once, and every open stream gets the same text.
void FakeStream::push(const util::Json& message) { shared_->broadcast(Push{util::dump(message)}); }

void FakeStream::close_with(std::uint16_t code, std::string reason) { shared_->broadcast(Close{code, std::move(reason)}); }

void FakeStream::drop() { shared_->broadcast(Drop{}); }

// Read at the start of each upgrade, so it also applies to a connection that arrives before the
// next push.
void FakeStream::delay_upgrades(std::chrono::milliseconds delay) {
    std::lock_guard lock(shared_->mutex);
    shared_->upgrade_delay = delay;
}

// Passing nullopt makes later upgrades be accepted again.
void FakeStream::refuse_with(std::optional<unsigned> status) {
    std::lock_guard lock(shared_->mutex);
    shared_->refusal = status;
}

}  // namespace testing_support
