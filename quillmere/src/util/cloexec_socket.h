#pragma once
// Sockets handed to Asio close-on-exec from their first moment, so that no
// child started meanwhile inherits one: Asio's own open does not set the flag.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/system/error_code.hpp>

namespace util {

// Gives the descriptor to the Asio socket or acceptor (closing what it held
// before); the descriptor is closed when Asio refuses it.
template <class Socket, class Protocol>
boost::system::error_code adopt(Socket& socket, const Protocol& protocol, int fd) {
    boost::system::error_code ec;
    if (socket.is_open()) socket.close(ec);
    socket.assign(protocol, fd, ec);
    if (ec) ::close(fd);
    return ec;
}

// Opens a new close-on-exec socket of the protocol into the Asio socket.
template <class Socket, class Protocol>
boost::system::error_code open_cloexec(Socket& socket, const Protocol& protocol) {
    const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0) return {errno, boost::system::system_category()};
    return adopt(socket, protocol, fd);
}

}  // namespace util
