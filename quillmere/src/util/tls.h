#pragma once
// The TLS settings every client connection of the process uses, kept apart
// from Asio and Beast so that callers need only a declaration.

#include <string>

#include "util/result.h"

namespace boost::asio::ssl {
class context;
}
struct ssl_st;

namespace util {

// Sets up `context` for client connections: TLS 1.2 at least and the peer
// verified against the compiled-in public roots. Every setting is applied
// even when an earlier one fails; the first failure is returned as a sentence.
Result<void> set_up_client_tls(boost::asio::ssl::context& context);

// Binds the connection to the server it means to reach: the name sent and
// checked (no partial wildcards), or the address checked when `host` is an
// IP address. False when OpenSSL refuses the name.
bool check_peer_name(ssl_st* ssl, const std::string& host, bool host_is_ip);

}  // namespace util
