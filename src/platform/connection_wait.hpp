#pragma once
// Waiting on the event loop until a listening socket holds a connection to take.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace pemrox::platform {

// Resumes once a connection waits on `acceptor` (take it with accept_connection), or with `ec`
// set when the wait failed or the acceptor was closed meanwhile.
boost::asio::awaitable<void> wait_for_connection(boost::asio::ip::tcp::acceptor& acceptor,
                                                 boost::system::error_code& ec);

}  // namespace pemrox::platform
