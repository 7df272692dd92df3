#include "platform/connection_wait.hpp"

#include <boost/asio/windows/object_handle.hpp>
#include <chrono>

#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>

#include "platform/windows/object_wait.hpp"

// The completion port has no readiness wait for a listening socket (Asio's wait_read there is a
// zero-byte receive, which a listening socket never completes): the socket signals an event on
// FD_ACCEPT instead, and the event is waited for on the event loop. A closed acceptor is seen
// within a quarter of a second: the event's wait ends that often and is taken up again while the
// acceptor is open.
namespace pemrox::platform {
namespace asio = boost::asio;

constexpr auto kLook = std::chrono::milliseconds(250);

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
  for (;;) {
    const auto until = std::chrono::steady_clock::now() + kLook;
    const bool woke = co_await windows::wait_signalled(signalled, until);
    if (!acceptor.is_open()) {
      ec = asio::error::operation_aborted;
      co_return;
    }
    if (woke) break;
  }
  // Connections taken from here on carry no event selection of their own.
  ::WSAEventSelect(listening, nullptr, 0);
}

}  // namespace pemrox::platform
