#pragma once
// Listening sockets and the connections taken from them, close-on-exec from their first moment
// (Asio's own open and accept would leave them inheritable until marked).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace pemrox::http {

// Opens `acceptor` for `where`'s protocol, binds it there (reusing the address when asked) and
// listens. Throws boost::system::system_error.
void open_listening(boost::asio::ip::tcp::acceptor& acceptor,
                    const boost::asio::ip::tcp::endpoint& where, int backlog, bool reuse_address);

// The next connection, on `acceptor`'s executor. On failure `ec` is set and the socket is closed;
// a connection that went away before it was taken is waited past.
boost::asio::awaitable<boost::asio::ip::tcp::socket> accept_connection(
    boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);

}  // namespace pemrox::http
