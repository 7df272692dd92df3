#include "platform/connection_wait.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pemrox::platform {

// The event loop's own readiness wait (epoll or kqueue); closing the acceptor ends it.
boost::asio::awaitable<void> wait_for_connection(boost::asio::ip::tcp::acceptor& acceptor,
                                                 boost::system::error_code& ec) {
  ec = {};
  co_await acceptor.async_wait(boost::asio::ip::tcp::acceptor::wait_read,
                               boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

}  // namespace pemrox::platform
