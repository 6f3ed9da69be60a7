#include "resident/streams.h"

#include "resident/stand_in.h"

namespace resident {

namespace {

Task<bool> refuse_stream(Connection& conn, const char* what, const util::Json& request, bool go_on) {
    const util::Json* given_id = util::field(request, "id");
    const util::Json id = given_id ? *given_id : util::Json();
    std::string line = reply_line(not_available_yet(what), id);
    const bool written = co_await local::write_all(conn.stream.socket, std::move(line));
    co_return written && go_on;
}

}  // namespace

// Stand-in until the wait stream is built: refuses, and the connection goes on.
Task<bool> serve_wait(Connection& conn, std::shared_ptr<ResidentState>, util::Json request) {
    co_return co_await refuse_stream(conn, "waiting", request, true);
}

// Stand-in until the listen stream is built: refuses and ends the connection.
Task<bool> serve_listen(Connection& conn, std::shared_ptr<ResidentState>, util::Json request) {
    co_return co_await refuse_stream(conn, "listening", request, false);
}

// Stand-in until the watch stream is built: refuses and ends the connection.
Task<bool> serve_watch(Connection& conn, std::shared_ptr<ResidentState>, util::Json request) {
    co_return co_await refuse_stream(conn, "watching", request, false);
}

}  // namespace resident
