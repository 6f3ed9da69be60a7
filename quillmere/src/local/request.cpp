#include "local/request.h"

#include "local/client.h"
#include "local/wire.h"

namespace local {

// A connect or start failure passes its text on unchanged; call applies accepted, so a reply comes
// back only when "ok" is true.
boost::asio::awaitable<util::Result<util::Json>> request(std::string_view op, util::Json args) {
    util::Result<LocalConn> conn = co_await connect_or_start();
    if (!conn) co_return util::fail(conn.error());
    util::Result<util::Json> reply = co_await call(*conn, op, std::move(args));
    co_return reply;
}

}  // namespace local
