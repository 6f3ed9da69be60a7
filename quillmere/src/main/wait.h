#pragma once
// Making a wait or a standing subscription at the resident: the request that
// `quillmere wait`, `subscribe` and `listen` send.

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "main/args.h"
#include "util/json.h"

namespace main {

// Why a wait or subscription was not made, with the exit code it gives: 2
// for a usage error, 13 when nobody is signed in, else 1.
struct NotMade {
    std::string text;
    int code = 1;
};

// The op "subscribe" arguments for the kind ("wait" or "subscribe"); a bad
// condition or "--delivery" value gives its usage error.
std::expected<util::Json, NotMade> subscribe_request(const std::string& space, std::string_view kind,
                                                     std::string_view default_delivery, const ParsedArgs& args);

// Makes the wait or subscription and gives its id. Prints nothing.
boost::asio::awaitable<std::expected<std::string, NotMade>> wait_or_subscribe(const std::string& space,
                                                                              std::string_view kind,
                                                                              std::string_view default_delivery,
                                                                              const ParsedArgs& args);

// "expires_in" for a lifetime in hours: whole seconds, rounded half away
// from zero; not-a-number gives 0, and values beyond the 64-bit range the
// range's end.
std::int64_t lifetime_seconds(double hours);

}  // namespace main
