#pragma once
// The hook through which a FakeService hands over a connection that asks for
// a WebSocket. Only the fake service's own support files include this.

#include <functional>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "support/fake_service.h"

namespace testing_support {

using FakeTlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
// The connection: a plain socket or a TLS stream.
using FakeTransportStream = std::variant<boost::asio::ip::tcp::socket*, FakeTlsStream*>;

struct FakeUpgradeHook {
    using Message = boost::beast::http::request<boost::beast::http::string_body>;
    // Runs on the service's I/O thread with the request already read (and
    // logged); the connection ends when it returns.
    std::function<boost::asio::awaitable<void>(FakeRequest request, Message message, FakeTransportStream stream,
                                               boost::beast::flat_buffer& buffer)>
        take;
};

}  // namespace testing_support
