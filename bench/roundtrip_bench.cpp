// One request and its reply on an open connection to a running resident:
// through the client's own call, and as bare lines from a blocking client;
// beside the same blocking client against a bare Unix-socket echo, the
// socket's own cost.

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "figures.h"
#include "local/wire.h"
#include "support/resident_process.h"
#include "support/temp_home.h"

using namespace testing_support;

namespace {

const std::string hello_line = R"({"version":"0.6.9","protocol":2,"v":2,"id":1,"op":"hello"})" "\n";

ResidentOptions resident_under_test() {
    ResidentOptions options;
    options.program = bench::program_under_test();
    return options;
}

class OpenConnection {
public:
    // Members are built in declaration order, so home_ exists before resident_ starts in it.
    // Client::connect only confirms that the socket listens. A second, raw socket is then opened
    // and handed to asio, so calls travel over a connection the test code holds.
    OpenConnection() : resident_(home_.path(), resident_options(resident_under_test())) {
        if (!Client::connect(socket_in(home_.path()))) throw std::runtime_error("the resident did not listen");
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = socket_in(home_.path()).string();
        // The copy takes path.size() + 1 bytes so that the terminating NUL lands in sun_path as
        // well.
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("could not connect");
        local::Socket socket(io_);
        // After assign, the asio socket owns fd and closes it when conn_ is destroyed.
        socket.assign(boost::asio::local::stream_protocol(), fd);
        conn_.emplace(std::move(socket));
        // The hello goes first, so every timed call runs on a connection that has already been
        // greeted.
        if (!call("hello", {{"version", "0.6.9"}, {"protocol", 2}})) throw std::runtime_error("no hello");
    }

    // Spawns local::call as a coroutine on a strand and runs io_ until no work is left, so the
    // call has finished when this returns. The completion handler ignores its exception_ptr, so a
    // call that throws reads as false, the same as an error reply.
    bool call(const std::string& op, util::Json args) {
        bool ok = false;
        // On a strand, as the program's commands call.
        boost::asio::co_spawn(boost::asio::make_strand(io_), local::call(*conn_, op, std::move(args)),
                              [&](std::exception_ptr, util::Result<util::Json> reply) { ok = reply.has_value(); });
        // run() leaves io_ stopped once its work is done, and the next run() would return at once
        // without this restart.
        io_.restart();
        io_.run();
        return ok;
    }

    const TempHome& home() const { return home_; }

private:
    TempHome home_;
    Program resident_;
    boost::asio::io_context io_;
    // Held in an optional because the connection can only be built after the raw socket has
    // connected in the constructor body. Being declared last, it is also destroyed first, before
    // io_ and the resident.
    std::optional<local::LocalConn> conn_;
};

// A Unix socket in the data folder whose one connection gets back every byte
// it sends, from a thread doing nothing else.
class EchoServer {
public:
    // The socket lives in this server's own TempHome, and the listen backlog is 1 because only one
    // client ever connects.
    EchoServer() {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = home_.file("echo.sock").string();
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 1) != 0)
            throw std::runtime_error("could not listen");
        thread_ = std::thread([this] { echo(); });
    }
    ~EchoServer() {
        ::shutdown(listener_, SHUT_RDWR);
        // In BM_UnixSocketEcho the client is declared after the server, so it is destroyed first;
        // recv then returns 0 and echo() ends, which lets this join return.
        thread_.join();
        ::close(listener_);
    }

    std::filesystem::path path() const { return home_.file("echo.sock"); }

private:
    void echo() {
        // Only one connection is served. If accept fails, the thread ends without echoing.
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            // MSG_NOSIGNAL makes a closed peer fail the send rather than raise SIGPIPE. A short
            // send also ends the loop.
            if (::send(fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        ::close(fd);
    }

    TempHome home_;
    int listener_ = -1;
    std::thread thread_;
};

void BM_RoundTrip(benchmark::State& state, const char* op) {
    OpenConnection connection;
    const std::string figure = std::string("call ") + op;
    for (auto _ : state) {
        bool ok = false;
        // The timed span is the whole call: the coroutine is set up, the reply is awaited and the
        // io_context runs to completion.
        bench::timed(figure, [&] { ok = connection.call(op, nullptr); });
        if (!ok) state.SkipWithError("the call failed");
    }
}

// The hello line written and its reply line read by a blocking client, timed
// as the figure.
void exchange_lines(benchmark::State& state, Client& client, const std::string& figure) {
    for (auto _ : state) {
        std::optional<std::string> reply;
        bench::timed(figure, [&] {
            client.send_bytes(hello_line);
            reply = client.read_line();
        });
        if (!reply) state.SkipWithError("no reply");
    }
}

// The resident's part alone: bare lines, as the echo below.
void BM_LineRoundTrip(benchmark::State& state) {
    OpenConnection connection;
    // A second, blocking connection to the same resident, beside the asio one held open by
    // connection.
    auto client = Client::connect(socket_in(connection.home().path()));
    if (!client) throw std::runtime_error("could not connect");
    exchange_lines(state, *client, "hello line");
}

// The same exchange_lines loop against the echo server, so the "echo" figure is the socket floor
// for the other three.
void BM_UnixSocketEcho(benchmark::State& state) {
    EchoServer server;
    auto client = Client::connect(server.path());
    if (!client) throw std::runtime_error("could not connect");
    exchange_lines(state, *client, "echo");
}

BENCHMARK_CAPTURE(BM_RoundTrip, hello, "hello")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RoundTrip, log, "log")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LineRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UnixSocketEcho)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return bench::run_and_summarise(argc, argv, [] {
        bench::compare("call hello", "echo", "at most 50 us");
        bench::compare("call log", "echo", "at most 50 us");
        bench::compare("hello line", "echo", "");
    });
}
