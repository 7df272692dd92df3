#pragma once
// The system's ways of asking the agent to stop, each handed to the event loop as one request.
// POSIX systems: SIGINT and SIGTERM. Windows: the console's Ctrl+C, Ctrl+Break and closing, the
// session's log-off and shut-down, and WM_CLOSE to a hidden top-level window of the agent's
// (what `taskkill /PID n` without /F posts); the window's class is kStopWindowClass. Where the
// system ends the process as soon as its request is answered (a closed console, the session's
// end), the answer waits for the process to end by itself, within the system's own time limit,
// so that the orderly stop is not cut short.
#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <string>

namespace pemrox::platform {

// The class name of the Windows agent's hidden window (a tool may find it by this name).
inline constexpr const char* kStopWindowClass = "PemroxAgentStop";

class StopRequests {
 public:
  // Listens from now on; a request that comes before async_wait is kept for it. One at a time
  // in a process.
  explicit StopRequests(boost::asio::any_io_executor loop);
  ~StopRequests();
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

  // `on_stop` runs once on the event loop, at the next request (soon, when one is kept already).
  // Called on the event loop's thread, or before the loop runs.
  void async_wait(std::function<void()> on_stop);
  // The waiting `on_stop` is dropped without running; requests are kept for a later async_wait.
  void cancel();
  // What cannot ask the agent to stop here, as a line for the log; empty when every way is
  // heard (Windows: the hidden window could not be made, so taskkill without /F finds none).
  const std::string& unheard() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace pemrox::platform
