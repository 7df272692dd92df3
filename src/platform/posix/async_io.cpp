/*
 * Lets a coroutine wait until a descriptor is ready or a deadline passes. With a descriptor, the
 * event loop's readiness wait races a timer that cancels it; without one, the wait is a short
 * sleep after which the caller tries again.
 */
#include "platform/async_io.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pemrox::platform {

namespace asio = boost::asio;

namespace {
constexpr auto kPollStep = std::chrono::milliseconds(5);
}

// Shared, so that a timer handler can test through a weak pointer whether the descriptor still
// exists.
struct AsyncWatch::Impl {
  Impl(asio::any_io_executor ex, int fd) : executor(ex), descriptor(ex) {
    if (fd >= 0) descriptor.assign(fd);
  }
  ~Impl() {
    if (descriptor.is_open()) descriptor.release();  // not ours to close
  }
  asio::any_io_executor executor;
  asio::posix::stream_descriptor descriptor;
};

AsyncWatch::AsyncWatch(asio::any_io_executor executor, int fd)
    : impl_(std::make_shared<Impl>(executor, fd)) {}

AsyncWatch::~AsyncWatch() = default;

asio::awaitable<bool> AsyncWatch::wait(bool for_write,
                                       std::optional<SteadyClock::time_point> deadline) {
  boost::system::error_code ec;
  if (!impl_->descriptor.is_open()) {
    asio::steady_timer step(impl_->executor, kPollStep);
    // With 2 ms left the sleep lasts 2 ms, not the full 5, and the result is then false.
    if (deadline && *deadline < step.expiry()) step.expires_at(*deadline);
    co_await step.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return !deadline || SteadyClock::now() < *deadline;
  }
  if (deadline && SteadyClock::now() >= *deadline) co_return false;
  // The deadline cancels the wait; the timer's handler may run after this frame is gone, so it
  // holds the state it touches.
  auto timed_out = std::make_shared<bool>(false);
  std::optional<asio::steady_timer> timer;
  if (deadline) {
    timer.emplace(impl_->executor, *deadline);
    timer->async_wait([weak = std::weak_ptr<Impl>(impl_), timed_out](boost::system::error_code e) {
      if (e) return;
      *timed_out = true;
      // Cancelling completes the pending wait with an error, which resumes the coroutine below.
      if (auto impl = weak.lock()) impl->descriptor.cancel();
    });
  }
  const auto what = for_write ? asio::posix::descriptor_base::wait_write
                              : asio::posix::descriptor_base::wait_read;
  co_await impl_->descriptor.async_wait(what, asio::redirect_error(asio::use_awaitable, ec));
  if (timer) timer->cancel();
  // Only the deadline gives false; a wait that ended with another error also gives true, as ec is
  // not looked at.
  co_return !*timed_out;
}

}  // namespace pemrox::platform
