#include "python/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/process.hpp"

extern char** environ;

namespace pemrox::python {
namespace {

// Descriptors handed to a child are first copied above this number, so that moving them into
// place (3, 4, ...) never overwrites one that is still to be moved.
constexpr int kScratchFdBase = 64;

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  return -1;
}

int poll_timeout_ms(SteadyClock::time_point deadline) {
  auto left = deadline - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

class SpawnPlan {
 public:
  SpawnPlan() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnPlan() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
    for (int fd : scratch_) ::close(fd);
  }
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;

  void map_fd(int from, int to) {
    int copy = ::fcntl(from, F_DUPFD_CLOEXEC, kScratchFdBase);
    if (copy < 0) fail(errno, "cannot prepare a descriptor for the child");
    scratch_.push_back(copy);
    check(posix_spawn_file_actions_adddup2(&actions_, copy, to));
  }
  void null_stdin() {
    check(posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0));
  }
  void close_from(int lowest) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    check(posix_spawn_file_actions_addclosefrom_np(&actions_, lowest));
#else
    (void)lowest;  // descriptors of the agent are opened close-on-exec
#endif
  }
  void reset_signals() {
    sigset_t none;
    sigemptyset(&none);
    check(posix_spawnattr_setsigmask(&attr_, &none));
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2})
      sigaddset(&defaults, sig);
    check(posix_spawnattr_setsigdefault(&attr_, &defaults));
    check(posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  }
  pid_t spawn(const std::string& program, const std::vector<std::string>& argv) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions_, &attr_, args.data(), environ);
    if (rc != 0) fail(rc, "cannot start " + program);
    return pid;
  }

 private:
  static void check(int rc) {
    if (rc != 0) fail(rc, "cannot prepare the child process");
  }
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  std::vector<int> scratch_;
};

}  // namespace

Process::Process(const SpawnOptions& options) {
  if (options.argv.empty()) fail(EINVAL, "no program to start");
  std::string program = options.argv[0];
  if (program.find('/') == std::string::npos) program = platform::find_executable(program);
  if (program.empty()) fail(ENOENT, "cannot find " + options.argv[0] + " on the search path");

  SpawnPlan plan;
  plan.null_stdin();
  if (options.stdout_fd >= 0) plan.map_fd(options.stdout_fd, 1);
  if (options.stderr_fd >= 0) plan.map_fd(options.stderr_fd, 2);
  int highest = 2;
  for (auto [from, to] : options.fds) {
    plan.map_fd(from, to);
    highest = std::max(highest, to);
  }
  plan.close_from(highest + 1);
  plan.reset_signals();
  started_ = SteadyClock::now();
  pid_ = plan.spawn(program, options.argv);
  pidfd_ = open_pidfd(pid_);
}

Process::Process(Process&& other) noexcept
    : pid_(other.pid_), pidfd_(other.pidfd_), status_(other.status_), started_(other.started_) {
  other.pid_ = -1;
  other.pidfd_ = -1;
}

Process::~Process() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool Process::reap(bool block) {
  if (status_) return true;
  if (pid_ <= 0) return true;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  if (r < 0) {
    status_ = -1;  // not ours any more (reaped elsewhere): treat as ended
    return true;
  }
  if (WIFEXITED(st))
    status_ = WEXITSTATUS(st);
  else if (WIFSIGNALED(st))
    status_ = 128 + WTERMSIG(st);
  else
    return false;
  return true;
}

bool Process::running() { return !reap(false); }

bool Process::wait_until(SteadyClock::time_point deadline) {
  for (;;) {
    if (reap(false)) return true;
    if (SteadyClock::now() >= deadline) return false;
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, poll_timeout_ms(deadline));
    } else {
      auto left = deadline - SteadyClock::now();
      std::this_thread::sleep_for(
          std::min<SteadyClock::duration>(left, std::chrono::milliseconds(5)));
    }
  }
}

void Process::wait() { reap(true); }

void Process::terminate() {
  if (pid_ > 0 && !status_) ::kill(pid_, SIGTERM);
}

void Process::kill() {
  if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
}

void Process::stop(SteadyClock::duration grace) {
  if (!running()) return;
  terminate();
  if (wait_for(grace)) return;
  kill();
  wait();
}

Completed run_with_limit(const std::vector<std::string>& argv, SteadyClock::duration limit,
                         std::size_t stderr_keep) {
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) fail(errno, "cannot make a pipe");
  SpawnOptions options;
  options.argv = argv;
  options.stderr_fd = err[1];
  std::optional<Process> child;
  try {
    child.emplace(options);
  } catch (...) {
    ::close(err[0]);
    ::close(err[1]);
    throw;
  }
  ::close(err[1]);
  const auto deadline = child->started() + limit;

  Completed done;
  std::string& tail = done.stderr_tail;
  auto keep_tail = [&] {
    if (tail.size() > stderr_keep) tail.erase(0, tail.size() - stderr_keep);
  };
  bool open = true;
  char buf[4096];
  while (child->running()) {
    if (SteadyClock::now() >= deadline) break;
    pollfd p[2] = {{open ? err[0] : -1, POLLIN, 0}, {child->end_fd(), POLLIN, 0}};
    int timeout = poll_timeout_ms(deadline);
    if (child->end_fd() < 0) timeout = std::min(timeout, 5);
    if (::poll(p, 2, timeout) < 0 && errno != EINTR) break;
    if (open && (p[0].revents & (POLLIN | POLLHUP))) {
      ssize_t n = ::read(err[0], buf, sizeof buf);
      if (n > 0) {
        tail.append(buf, static_cast<std::size_t>(n));
        keep_tail();
      } else if (n == 0) {
        open = false;
      }
    }
  }
  if (child->running()) {
    child->stop(std::chrono::seconds(2));
  } else {
    done.exit_status = child->exit_status();
  }
  // What is still buffered; descendants that keep the pipe open are not waited for.
  ::fcntl(err[0], F_SETFL, O_NONBLOCK);
  for (ssize_t n; open && (n = ::read(err[0], buf, sizeof buf)) > 0;) {
    tail.append(buf, static_cast<std::size_t>(n));
    keep_tail();
  }
  ::close(err[0]);
  return done;
}

}  // namespace pemrox::python
