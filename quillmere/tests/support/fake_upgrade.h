#pragma once
// The hook through which a FakeService hands over a connection that asks for
// a WebSocket. Only the fake service's own support files include this.

#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "support/fake_service.h"

namespace testing_support {

struct FakeUpgradeHook {
    using Message = boost::beast::http::request<boost::beast::http::string_body>;
    // Runs on the service's I/O thread with the request already read (and
    // logged); the connection ends when it returns.
    std::function<boost::asio::awaitable<void>(FakeRequest request, Message message, boost::asio::ip::tcp::socket& socket,
                                               boost::beast::flat_buffer& buffer)>
        take;
};

}  // namespace testing_support
