#include "platform/async_io.hpp"

#include <stdexcept>

// Children are not started on Windows yet (see process.cpp); nothing is there to wait for.
namespace pemrox::platform {

struct AsyncWatch::Impl {};

AsyncWatch::AsyncWatch(boost::asio::any_io_executor, int) {
  throw std::runtime_error("waiting on descriptors is not supported on Windows yet");
}
AsyncWatch::~AsyncWatch() = default;

boost::asio::awaitable<bool> AsyncWatch::readable(std::optional<SteadyClock::time_point> d) {
  return wait(false, d);
}
boost::asio::awaitable<bool> AsyncWatch::writable(std::optional<SteadyClock::time_point> d) {
  return wait(true, d);
}
boost::asio::awaitable<bool> AsyncWatch::wait(bool, std::optional<SteadyClock::time_point>) {
  co_return false;
}

boost::asio::awaitable<bool> async_wait_end(Process&, std::optional<SteadyClock::time_point>) {
  co_return true;
}

boost::asio::awaitable<void> async_stop(Process&, SteadyClock::duration, bool) { co_return; }

}  // namespace pemrox::platform
