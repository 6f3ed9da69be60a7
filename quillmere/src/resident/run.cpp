#include "resident/run.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "resident/local/server.h"
#include "resident/service/pollers.h"
#include "resident/service/service_link.h"
#include "resident/state/state.h"
#include "resident/tokens/refresh.h"
#include "resident/tokens/token_store.h"
#include "resident/wakes/resume_outcome.h"
#include "resident/wakes/tick.h"
#include "util/blocking.h"
#include "util/cloexec_socket.h"
#include "util/deadline.h"
#include "util/files.h"
#include "util/build_config.h"
#include "util/env.h"
#include "util/log.h"
#include "util/platform.h"
#include "util/tasks.h"
#include "util/threads.h"

namespace asio = boost::asio;
using Acceptor = asio::local::stream_protocol::acceptor;

namespace resident {

namespace {

using util::Descriptor;

constexpr std::int64_t idle_check_ms = 2000;
constexpr auto kLastTokenTry = std::chrono::seconds(5);

std::int64_t now() {
    return static_cast<std::int64_t>(util::now_ms());
}

bool lock_blocking(int fd) {
    while (::flock(fd, LOCK_EX) != 0)
        if (errno != EINTR) return false;
    return true;
}

// Takes the lock on the blocking pool; false when that fails in any way.
Task<bool> wait_for_lock(int fd) {
    auto job = [fd] { return lock_blocking(fd); };
    try {
        const bool taken = co_await util::run_blocking(std::move(job));
        co_return taken;
    } catch (const std::exception&) {
        co_return false;
    }
}

// Binds and listens on the path. The socket is private from its first
// moment (bound under a umask that leaves 0600), and a socket whose mode
// cannot be made 0600 is not served.
util::Result<Acceptor> listen_on(const asio::any_io_executor& executor, const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path) return util::fail(util::os_error(ENAMETOOLONG));
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);

    Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return util::fail(util::os_error(errno));
    const mode_t old_mask = ::umask(0177);
    const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int bind_errno = errno;
    ::umask(old_mask);
    if (bound != 0) return util::fail(util::os_error(bind_errno));
    if (::chmod(text.c_str(), 0600) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
        const int error = errno;
        ::unlink(text.c_str());
        return util::fail(util::os_error(error));
    }

    Acceptor acceptor(executor);
    if (auto ec = util::adopt(acceptor, asio::local::stream_protocol(), fd.release()); ec) {
        ::unlink(text.c_str());
        return util::fail(ec.message());
    }
    return acceptor;
}

// Starts the event loop that serves the local connections, on a thread of
// its own. One thread takes a request from its socket to its reply without
// waking another: on the shared pool every readiness event first handed the
// poller to a second thread. Never destroyed: the process ends while it runs.
asio::io_context::executor_type start_connections_loop() {
    auto* loop = new asio::io_context(1);
    util::start_thread("local connections thread", [loop] {
        auto busy = asio::make_work_guard(*loop);
        loop->run();
    }).detach();
    return loop->get_executor();
}

// Accepts connections until cancelled; each gets a task on a strand of its
// own of the connections' executor. Accepted sockets are close-on-exec from
// the start.
Task<void> accept_loop(std::shared_ptr<ResidentState> state, Acceptor& acceptor,
                       asio::io_context::executor_type connections) {
    for (;;) {
        auto [waited] = co_await acceptor.async_wait(Acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
        if (waited == asio::error::operation_aborted) co_return;
        if (waited) {
            co_await util::sleep_ms(100);
            continue;
        }
        const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // Out of descriptors and the like: try again a little later
            // rather than spinning.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
                co_await util::sleep_ms(100);
            continue;
        }
        const auto strand = util::new_strand(connections);
        local::Socket socket(strand);
        if (util::adopt(socket, asio::local::stream_protocol(), fd)) continue;
        asio::co_spawn(strand, connection_task(state, std::move(socket)), util::log_if_failed("a local connection"));
    }
}

// Returns once the resident has been idle for longer than the limit; checks
// every 2 s, the first time at once. Never returns for a resident that stays.
Task<void> idle_exit_due(std::shared_ptr<ResidentState> state, bool stay, std::int64_t idle_limit_ms) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::steady_clock::now());
    for (;;) {
        co_await timer.async_wait(asio::use_awaitable);
        if (!stay && is_idle(*state) && now() - state->last_activity.load() > idle_limit_ms) co_return;
        timer.expires_at(timer.expiry() + std::chrono::milliseconds(idle_check_ms));
    }
}

std::int64_t idle_limit_ms() {
    const std::int64_t seconds = util::env_ms("QUILLMERE_IDLE_S", 600);
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    if (seconds > max / 1000) return max;
    if (seconds < min / 1000) return min;
    return seconds * 1000;
}

}  // namespace

bool is_idle(ResidentState& state) {
    if (state.open_connections.load() != 0) return false;
    if (!state.in_flight.with([](InFlight& in_flight) { return in_flight.empty(); })) return false;
    return state.read_state([](const PersistedState& s) {
        for (const auto& [id, record] : s.subs.items())
            if (!record.is_object() || !(is_ended(record) || util::json_true(record, "elsewhere"))) return false;
        for (const auto& item : s.queue)
            if (!item.is_object() || is_untaken(item)) return false;
        return true;
    });
}

bool binary_changed(ResidentState& state) {
    if (!state.exe.stamp) return false;
    const auto stamp = util::file_stamp(state.exe.file);
    return !stamp || *stamp != *state.exe.stamp;
}

Task<int> run(bool stay) {
    using namespace asio::experimental::awaitable_operators;
    const auto executor = co_await asio::this_coro::executor;

    // The lock makes this the one resident of its data folder.
    const auto lock_path = util::data_dir() / "resident.lock";
    Descriptor lock(::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    if (lock.get() < 0) co_return 1;
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (!stay) co_return 0;
        util::log_line("", fmt::format("resident (daemon, pid {}): another resident process runs; waiting to take "
                                       "over when it exits",
                                       ::getpid()));
        const bool taken = co_await wait_for_lock(lock.get());
        if (!taken) co_return 1;
    }

    const auto socket_path = util::socket_path();
    auto acceptor = listen_on(executor, socket_path);
    if (!acceptor) {
        util::log_line("", fmt::format("resident: could not listen on {}: {}", socket_path.string(), acceptor.error()));
        co_return 1;
    }

    util::log_failures();
    // Writes that a killed resident left half done.
    util::remove_leftover_siblings(util::data_dir(), util::state_path().stem().native());
    util::remove_leftover_siblings(util::data_dir() / "tokens", "");
    auto state = load_state(choose_token_store());
    state->stay.store(stay);
    state->executor = executor;
    util::log_line("", fmt::format("resident {} started (pid {}, tokens in the {} store{}, from {})",
                                   util::build::version, ::getpid(), state->store->name(),
                                   stay ? ", started at login: stays up" : "", state->exe.path));

    // Before the links and the tick can save, so no save prunes a wake
    // still marked taken by a courier or a turn that a stop cut short.
    InterruptedWork interrupted = read_interrupted(*state);
    give_back_cut_short_couriers(*state);
    for (const auto& space : live_spaces(*state)) start_link(state, space);
    util::spawn_detached(executor, "the settling of interrupted turns",
                         settle_interrupted(state, std::move(interrupted)));
    // The tick and the pollers never stop while the resident runs: one that
    // ends or fails is logged and started again.
    util::spawn_detached(executor, "the tick", util::keep_running("the tick", [state] { return tick(state); }));
    util::spawn_detached(executor, "the history poller",
                         util::keep_running("the history poller", [state] { return history_loop(state); }));
    util::spawn_detached(executor, "the waits poller",
                         util::keep_running("the waits poller", [state] { return refresh_waits_loop(state); }));
    util::spawn_detached(executor, "the spaces poller",
                         util::keep_running("the spaces poller", [state] { return refresh_spaces_loop(state); }));

    const auto ended = co_await (accept_loop(state, *acceptor, start_connections_loop()) || state->stop_signal.wait() ||
                                 idle_exit_due(state, stay, idle_limit_ms()));
    util::log_line("", ended.index() == 1 ? "resident: asked to stop" : "resident: nothing to hold, nobody connected — exiting");

    // A rotated refresh token the store refused gets one more try, and the
    // state's last change reaches the disk, before the process ends.
    auto last_tokens = last_try_unsaved_refresh_tokens(state);
    co_await util::until_deadline(std::chrono::steady_clock::now() + kLastTokenTry, std::move(last_tokens));
    co_await saved(*state, save_state(*state));
    boost::system::error_code ignored;
    acceptor->close(ignored);
    std::error_code also_ignored;
    std::filesystem::remove(socket_path, also_ignored);
    co_return 0;  // the lock goes with its descriptor
}

}  // namespace resident
