#include "platform/windows/object_wait.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

namespace pemrox::platform::windows {

namespace asio = boost::asio;

asio::awaitable<bool> wait_signalled(asio::windows::object_handle& object,
                                     std::chrono::steady_clock::time_point deadline) {
  if (std::chrono::steady_clock::now() >= deadline) co_return false;
  // The timer's handler may run after the wait has ended (its expiry queued meanwhile): it
  // reaches the object only while the wait is still on.
  const auto waiting = std::make_shared<asio::windows::object_handle*>(&object);
  asio::steady_timer timer(object.get_executor(), deadline);
  timer.async_wait([waiting](const boost::system::error_code& ec) {
    if (!ec && *waiting) (*waiting)->cancel();
  });
  boost::system::error_code ec;
  co_await object.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  *waiting = nullptr;
  timer.cancel();
  co_return ec != asio::error::operation_aborted;
}

}  // namespace pemrox::platform::windows
