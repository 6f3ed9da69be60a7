// One request and its reply on an open connection to a running resident,
// through the client's own call.

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "local/wire.h"
#include "support/resident_process.h"
#include "support/temp_home.h"

using namespace testing_support;

namespace {

class OpenConnection {
public:
    OpenConnection() : resident_(home_.path(), resident_options({})) {
        if (!Client::connect(socket_in(home_.path()))) throw std::runtime_error("the resident did not listen");
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = socket_in(home_.path()).string();
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("could not connect");
        local::Socket socket(io_);
        socket.assign(boost::asio::local::stream_protocol(), fd);
        conn_.emplace(std::move(socket));
        if (!call("hello", {{"version", "0.6.9"}, {"protocol", 2}})) throw std::runtime_error("no hello");
    }

    bool call(const std::string& op, util::Json args) {
        bool ok = false;
        boost::asio::co_spawn(io_, local::call(*conn_, op, std::move(args)),
                              [&](std::exception_ptr, util::Result<util::Json> reply) { ok = reply.has_value(); });
        io_.restart();
        io_.run();
        return ok;
    }

private:
    TempHome home_;
    Program resident_;
    boost::asio::io_context io_;
    std::optional<local::LocalConn> conn_;
};

void BM_RoundTrip(benchmark::State& state, const char* op) {
    OpenConnection connection;
    for (auto _ : state)
        if (!connection.call(op, nullptr)) state.SkipWithError("the call failed");
}

BENCHMARK_CAPTURE(BM_RoundTrip, hello, "hello")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RoundTrip, log, "log")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
