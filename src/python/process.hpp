#pragma once
// A child process started without a shell: posix_spawn with an explicit descriptor plan. The child
// gets /dev/null or a given descriptor as its standard input, the agent's standard output and
// error unless told otherwise, the descriptors named in `fds`, and nothing else.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pemrox::python {

using SteadyClock = std::chrono::steady_clock;

struct SpawnOptions {
  // argv[0] is the program: a path, or a name looked up on the search path.
  std::vector<std::string> argv;
  // Descriptors of this process handed to the child under the given numbers (3 and up).
  std::vector<std::pair<int, int>> fds;
  // -1: standard output / error are the agent's own.
  int stdout_fd = -1;
  int stderr_fd = -1;
};

class Process {
 public:
  // Starts the child. Throws std::system_error when the program cannot be found or started.
  explicit Process(const SpawnOptions& options);
  // A child still running is killed and reaped, so that no process outlives its owner.
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;

  pid_t pid() const { return pid_; }
  SteadyClock::time_point started() const { return started_; }

  // True while the child has not ended; reaps it once it has.
  bool running();
  // Waits until the child has ended or `deadline` passes; true when it ended (and is reaped).
  bool wait_until(SteadyClock::time_point deadline);
  bool wait_for(SteadyClock::duration d) { return wait_until(SteadyClock::now() + d); }
  void wait();

  void terminate();  // SIGTERM
  void kill();       // SIGKILL

  // Terminate, wait up to `grace`, then kill and wait for the end. No-op once it has ended.
  void stop(SteadyClock::duration grace);

  // The exit code, or 128 + the signal number for a child ended by a signal; empty while it runs.
  std::optional<int> exit_status() const { return status_; }

  // A descriptor that becomes readable when the child ends (Linux pidfd), or -1.
  int end_fd() const { return pidfd_; }

 private:
  bool reap(bool block);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> status_;
  SteadyClock::time_point started_;
};

// The result of run_with_limit.
struct Completed {
  std::optional<int> exit_status;  // empty: stopped at the limit
  std::string stderr_tail;         // the last bytes the child wrote to its standard error
};

// Runs argv to its end or until `limit` passes (then terminates it, and kills it two seconds
// later). Standard output is the agent's; standard error is captured, keeping its last
// `stderr_keep` bytes. Throws std::system_error when it cannot be started.
Completed run_with_limit(const std::vector<std::string>& argv, SteadyClock::duration limit,
                         std::size_t stderr_keep = 4096);

}  // namespace pemrox::python
