#include "platform/connection_wait.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>
#include <chrono>

#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>

// The completion port has no readiness wait for a listening socket (Asio's wait_read there is a
// zero-byte receive, which a listening socket never completes): the socket signals an event on
// FD_ACCEPT instead, and the event is waited for on the event loop. A closed acceptor is seen
// within a quarter of a second.
namespace pemrox::platform {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> wait_for_connection(asio::ip::tcp::acceptor& acceptor,
                                          boost::system::error_code& ec) {
  ec = {};
  const SOCKET listening = acceptor.native_handle();
  const WSAEVENT event = ::WSACreateEvent();
  if (event == WSA_INVALID_EVENT) {
    ec = boost::system::error_code(::WSAGetLastError(), boost::system::system_category());
    co_return;
  }
  asio::windows::object_handle signalled(acceptor.get_executor(), event);  // closes the event
  // Signalled at once when a connection is already waiting.
  if (::WSAEventSelect(listening, event, FD_ACCEPT) != 0) {
    ec = boost::system::error_code(::WSAGetLastError(), boost::system::system_category());
    co_return;
  }
  asio::steady_timer look(acceptor.get_executor());
  for (;;) {
    boost::system::error_code wait_ec, timer_ec;
    look.expires_after(std::chrono::milliseconds(250));
    const auto first =
        co_await (signalled.async_wait(asio::redirect_error(asio::use_awaitable, wait_ec)) ||
                  look.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec)));
    if (!acceptor.is_open()) {
      ec = asio::error::operation_aborted;
      co_return;
    }
    if (first.index() == 0) {
      ec = wait_ec;
      break;
    }
  }
  // Connections taken from here on carry no event selection of their own.
  ::WSAEventSelect(listening, nullptr, 0);
}

}  // namespace pemrox::platform
