#include "platform/stop_request.hpp"

#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <utility>

namespace pemrox::platform {

namespace asio = boost::asio;

// A signal that comes while no handler waits stays pending in the set until the next wait.
struct StopRequests::Impl {
  explicit Impl(asio::any_io_executor loop) : signals(loop, SIGINT, SIGTERM) {}
  asio::signal_set signals;
};

StopRequests::StopRequests(asio::any_io_executor loop) : impl_(std::make_shared<Impl>(loop)) {}

StopRequests::~StopRequests() = default;

void StopRequests::async_wait(std::function<void()> on_stop) {
  impl_->signals.async_wait(
      [on_stop = std::move(on_stop)](const boost::system::error_code& ec, int) {
        if (!ec) on_stop();
      });
}

void StopRequests::cancel() { impl_->signals.cancel(); }

const std::string& StopRequests::unheard() const {
  static const std::string none;
  return none;
}

}  // namespace pemrox::platform
