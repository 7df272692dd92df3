#pragma once
// Every program the agent starts goes through here. A child gets exactly what its plan names:
// standard input from /dev/null or a given descriptor, standard output and error from the agent
// or a given descriptor, the descriptors listed in `fds`, and nothing else. Every descriptor the
// agent itself makes here is close-on-exec (not inheritable) from the moment it exists.
//
// A child started with `own_group` leads a process group of its own (a job object on Windows).
// Such a group ends with the agent, even when the agent is killed: on POSIX systems a guard, a
// small process forked at start-up, ends every registered group once the agent is gone; on
// Windows the job ends with the agent's last handle to it. A group is forgotten once its leader
// is known to have ended.
//
// A descriptor number is a file descriptor, or a handle's value on Windows (where the numbers a
// child gets in `fds` are its C runtime's descriptors).
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pemrox::platform {

using SteadyClock = std::chrono::steady_clock;

// An owned descriptor, closed when destroyed.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct FdPair {
  Fd first;   // the agent's end (a pipe's read end)
  Fd second;  // the child's end (a pipe's write end)
};

// A pipe; both ends close-on-exec. Throws std::system_error.
FdPair make_pipe();
// A connected stream socket pair; both ends close-on-exec. Throws std::system_error.
FdPair make_socket_pair();
void set_nonblocking(int fd);

// Non-blocking reads and writes: a count of bytes; 0 from read_some at the end of the stream;
// kWouldBlock when nothing can move now; kFailed when the other side is gone or the descriptor
// failed. Writes never raise SIGPIPE.
inline constexpr long kWouldBlock = -1;
inline constexpr long kFailed = -2;
long read_some(int fd, char* buf, std::size_t n);
long write_some(int fd, const char* data, std::size_t n);

// Waits until `fd` is readable (or writable), `end_fd` is readable, or `deadline` passes. No
// deadline: up to `cap` (negative: no cap).
void wait_ready(int fd, bool for_write, int end_fd, std::optional<SteadyClock::time_point> deadline,
                std::chrono::milliseconds cap = std::chrono::milliseconds(-1));

// Waits until one of `fds` is readable (or at its end) or `deadline` passes; without a deadline,
// until one is. Descriptors of -1 are left out.
void wait_any_readable(const std::vector<int>& fds,
                       std::optional<SteadyClock::time_point> deadline);

// The descriptor this process was handed under `number` by the one that started it (see
// SpawnOptions::fds), or -1 when it got none there.
int inherited_descriptor(int number);

struct SpawnOptions {
  // argv[0] is the program: a path, or a name looked up on the search path.
  std::vector<std::string> argv;
  // Descriptors of this process handed to the child under the given numbers (3 and up).
  std::vector<std::pair<int, int>> fds;
  // -1: standard input is /dev/null; standard output and error are the agent's own.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // The child leads a process group of its own, which ends with the agent.
  bool own_group = false;
  // The child starts a session of its own, detached from the agent (openers).
  bool new_session = false;
};

class Process {
 public:
  // Starts the child. Throws std::system_error when the program cannot be found or started.
  explicit Process(const SpawnOptions& options);
  // A child still running is killed (with its group, when it leads one) and reaped, so that no
  // process outlives its owner.
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;

  int pid() const { return pid_; }
  SteadyClock::time_point started() const { return started_; }

  // True while the child has not ended; reaps it once it has.
  bool running();
  // True once the child has ended, without reaping it (its id stays taken).
  bool ended();
  // Waits until the child has ended or `deadline` passes; true when it ended (and is reaped).
  bool wait_until(SteadyClock::time_point deadline);
  bool wait_for(SteadyClock::duration d) { return wait_until(SteadyClock::now() + d); }
  void wait();

  // SIGTERM (SIGKILL) to the child. Windows has no request to end for a program without a
  // window: both end it at once there, with the status those signals give (143, 137).
  void terminate();
  void kill();
  // The same to every member of the group the child leads (the child alone when it leads none).
  // Only while the leader is not reaped, so that the id still names its group.
  void terminate_group();
  void kill_group();
  // Terminate, wait up to `grace`, then kill and wait for the end. No-op once it has ended.
  void stop(SteadyClock::duration grace);
  // The same for the whole group the child leads (the child alone when it leads none): every
  // member is terminated, the leader is waited for up to `grace`, then every member still there
  // is killed and the leader reaped.
  void stop_group(SteadyClock::duration grace);
  // The group the child leads is left to itself (a script that returned keeps what it started):
  // the guard forgets it.
  void release_group();

  // The exit code, or 128 + the signal number for a child ended by a signal; empty while it runs.
  std::optional<int> exit_status() const { return status_; }

  // A descriptor that becomes readable when the child ends (a Linux pidfd, the process handle on
  // Windows), or -1.
  int end_fd() const { return end_fd_.get(); }

 private:
  bool reap(bool block);
  void signal_group(int sig);

  int pid_ = -1;
  bool own_group_ = false;
  bool group_registered_ = false;
  Fd end_fd_;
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

// Looks the program up on the search path; empty when it is not there.
std::string find_executable(const std::string& name);

// Starts argv[0] (looked up on the search path) in a session of its own, with /dev/null as its
// standard input, and does not wait for it; it is reaped by reap_children(). False when it
// could not be started.
bool spawn_detached(const std::vector<std::string>& argv);

// The signal that tells the agent a child has ended (SIGCHLD), or 0 where the system sends none
// (Windows, whose children are waited for through their handles): then reap_children() need
// not be called on a signal.
int child_ended_signal();

// Process-wide set-up, called once at start-up before any thread exists: the agent becomes the
// reaper of what its children orphan (Linux), and the guard that ends registered groups when the
// agent goes away is started.
void start_process_guard();

// Reaps every child that has ended and that no Process owns (detached openers, processes a
// script orphaned). A few system calls, no list of children read; called when SIGCHLD arrives.
// One that ended behind a child whose owner has not reaped it yet is reaped when the owner does.
void reap_children();

// Ends every group and child that a Process still owns (terminate, wait up to `grace` in all,
// kill): the agent's orderly stop. Owners see their children end as if stopped.
void end_owned_children(SteadyClock::duration grace);

}  // namespace pemrox::platform
