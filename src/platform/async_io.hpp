#pragma once
// Waiting on the event loop, without a thread, until a descriptor is ready or a child has ended.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "platform/process.hpp"

namespace pemrox::platform {

// Watches one descriptor that it does not own. A descriptor of -1 is watched by looking again
// every few milliseconds (a child's end where the system has no descriptor for it): the waits
// then resume often, and the caller looks at what it waits for after every wake-up.
class AsyncWatch {
 public:
  AsyncWatch(boost::asio::any_io_executor executor, int fd);
  ~AsyncWatch();
  AsyncWatch(const AsyncWatch&) = delete;
  AsyncWatch& operator=(const AsyncWatch&) = delete;

  // Resumes once the descriptor is readable (writable); false when `deadline` passed first.
  boost::asio::awaitable<bool> readable(std::optional<SteadyClock::time_point> deadline);
  boost::asio::awaitable<bool> writable(std::optional<SteadyClock::time_point> deadline);

 private:
  struct Impl;
  boost::asio::awaitable<bool> wait(bool for_write,
                                    std::optional<SteadyClock::time_point> deadline);
  std::shared_ptr<Impl> impl_;
};

// Resumes once the child has ended (it is not reaped) or `deadline` passed; true when it ended.
boost::asio::awaitable<bool> async_wait_end(Process& process,
                                            std::optional<SteadyClock::time_point> deadline);

// Process::stop_group (or stop, with `group` false) on the event loop: terminate, wait up to
// `grace`, kill, reap.
boost::asio::awaitable<void> async_stop(Process& process, SteadyClock::duration grace, bool group);

}  // namespace pemrox::platform
