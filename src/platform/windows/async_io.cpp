#include "platform/async_io.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>

#include "platform/windows/channels.hpp"
#include "platform/windows/object_wait.hpp"

// A wait on the event loop is a wait for the object behind the descriptor (a channel's read or
// write event, a process' handle), through the system's wait threads: no thread of the agent is
// held. A descriptor of -1 is looked at every few milliseconds, as elsewhere.
namespace pemrox::platform {

namespace asio = boost::asio;

namespace {
constexpr auto kPollStep = std::chrono::milliseconds(5);
}

struct AsyncWatch::Impl {
  asio::any_io_executor executor;
  int fd;
};

AsyncWatch::AsyncWatch(asio::any_io_executor executor, int fd)
    : impl_(std::make_shared<Impl>(Impl{executor, fd})) {}

AsyncWatch::~AsyncWatch() = default;

asio::awaitable<bool> AsyncWatch::wait(bool for_write,
                                       std::optional<SteadyClock::time_point> deadline) {
  boost::system::error_code ec;
  const HANDLE object = windows::wait_object(impl_->fd, for_write);
  if (!object) {
    asio::steady_timer step(impl_->executor, kPollStep);
    if (deadline && *deadline < step.expiry()) step.expires_at(*deadline);
    co_await step.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return !deadline || SteadyClock::now() < *deadline;
  }
  asio::windows::object_handle signalled(impl_->executor, object);  // closes the copy
  if (!deadline) {
    co_await signalled.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return true;
  }
  const bool woke = co_await windows::wait_signalled(signalled, *deadline);
  co_return woke;
}

}  // namespace pemrox::platform
