#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "platform/posix/process_system.hpp"
#include "platform/wait_bound.hpp"

extern char** environ;

namespace pemrox::platform {
namespace {

// Descriptors handed to a child are first copied above this number, so that moving them into
// place (3, 4, ...) never overwrites one that is still to be moved.
constexpr int kScratchFdBase = 64;

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

int poll_timeout_ms(std::optional<SteadyClock::time_point> deadline,
                    std::chrono::milliseconds cap) {
  return static_cast<int>(wait_bound_ms(deadline, cap));
}

// The children that a Process owns (pid -> leads a group) and the link to the guard. Spawning
// and reaping hold the lock, so that no reaper takes a child before its owner is known.
struct Registry {
  std::mutex mutex;
  std::map<int, bool> owned;
  int guard = -1;  // the agent's end of the guard's socket

  // One message to the guard: 'A' (a group to end with the agent) or 'F' (forget it).
  void tell_guard(char op, int pgid) {
    if (guard < 0) return;
    char msg[5];
    msg[0] = op;
    const std::int32_t id = pgid;
    std::memcpy(msg + 1, &id, sizeof id);
    for (std::size_t sent = 0; sent < sizeof msg;) {
      ssize_t n = ::send(guard, msg + sent, sizeof msg - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        ::close(guard);  // the guard is gone: groups are no longer ended with the agent
        guard = -1;
        return;
      }
    }
  }
};

Registry& registry() {
  static Registry* r = new Registry;  // lives to the very end of the process
  return *r;
}

// The guard: reads group ids from the agent; when the agent's end closes (the agent ended,
// however it ended), kills every group still registered.
[[noreturn]] void guard_main(int sock) {
  system::set_process_name("pemrox-guard");
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2})
    ::signal(sig, SIG_IGN);
  std::set<std::int32_t> groups;
  char msg[5];
  std::size_t have = 0;
  for (;;) {
    ssize_t n = ::read(sock, msg + have, sizeof msg - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    if (have < sizeof msg) continue;
    have = 0;
    std::int32_t id;
    std::memcpy(&id, msg + 1, sizeof id);
    if (id <= 1) continue;
    if (msg[0] == 'A')
      groups.insert(id);
    else
      groups.erase(id);
  }
  for (std::int32_t id : groups) ::kill(-id, SIGKILL);
  ::_exit(0);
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
  void null_fd(int fd) {
    check(posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null",
                                           fd == 0 ? O_RDONLY : O_WRONLY, 0));
  }
  void close_from(int lowest) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    check(posix_spawn_file_actions_addclosefrom_np(&actions_, lowest));
#else
    (void)lowest;  // every descriptor of the agent is opened close-on-exec
#endif
  }
  void set_up(bool own_group, bool new_session) {
    sigset_t none;
    sigemptyset(&none);
    check(posix_spawnattr_setsigmask(&attr_, &none));
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2})
      sigaddset(&defaults, sig);
    check(posix_spawnattr_setsigdefault(&attr_, &defaults));
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (new_session) {
      flags |= POSIX_SPAWN_SETSID;
    } else if (own_group) {
      check(posix_spawnattr_setpgroup(&attr_, 0));
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    check(posix_spawnattr_setflags(&attr_, flags));
  }
  int spawn(const std::string& program, const std::vector<std::string>& argv) {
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

// Starts the child under the registry's lock and records its owner. Returns its pid.
int spawn_registered(const SpawnOptions& options, bool detached) {
  if (options.argv.empty()) fail(EINVAL, "no program to start");
  std::string program = options.argv[0];
  if (program.find('/') == std::string::npos) program = find_executable(program);
  if (program.empty()) fail(ENOENT, "cannot find " + options.argv[0] + " on the search path");

  SpawnPlan plan;
  options.stdin_fd >= 0 ? plan.map_fd(options.stdin_fd, 0) : plan.null_fd(0);
  if (options.stdout_fd >= 0) plan.map_fd(options.stdout_fd, 1);
  if (options.stderr_fd >= 0) plan.map_fd(options.stderr_fd, 2);
  if (detached) {
    if (options.stdout_fd < 0) plan.null_fd(1);
    if (options.stderr_fd < 0) plan.null_fd(2);
  }
  int highest = 2;
  for (auto [from, to] : options.fds) {
    plan.map_fd(from, to);
    highest = std::max(highest, to);
  }
  plan.close_from(highest + 1);
  plan.set_up(options.own_group, options.new_session);

  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const int pid = plan.spawn(program, options.argv);
  if (!detached) {
    r.owned[pid] = options.own_group && !options.new_session;
    if (options.own_group && !options.new_session) r.tell_guard('A', pid);
  }
  return pid;
}

// Under the registry's lock: reaps the children that have ended and that no Process owns
// (detached openers, the guard, what a script orphaned). No list of children is read: the
// system names one ended child at a time, leaving it in place, and an unowned one is reaped. An
// owned one ends the look, since the system names it first until its owner reaps it; the owner
// then looks again (Process::reap), so whatever ended behind it is reaped at that moment. The
// look ends once nothing has ended; children do not end faster than they are reaped here.
void reap_unowned(Registry& r) {
  for (;;) {
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0 || info.si_pid <= 0 || r.owned.count(info.si_pid)) return;
    int st;
    pid_t got;
    do {
      got = ::waitpid(info.si_pid, &st, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got != info.si_pid) return;
  }
}

// True once `pid` has ended, without reaping it; also true when it is not a child any more.
bool has_ended(int pid) {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  return rc < 0 || info.si_pid == pid;
}

}  // namespace

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

FdPair make_pipe() {
  int p[2];
#if defined(__APPLE__)
  // No pipe2 here: the two ends are marked at once, before any child can be started.
  std::lock_guard lock(registry().mutex);
  if (::pipe(p) != 0) fail(errno, "cannot make a pipe");
  ::fcntl(p[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(p[1], F_SETFD, FD_CLOEXEC);
#else
  if (::pipe2(p, O_CLOEXEC) != 0) fail(errno, "cannot make a pipe");
#endif
  return {Fd(p[0]), Fd(p[1])};
}

FdPair make_socket_pair() {
  int s[2];
#if defined(__APPLE__)
  std::lock_guard lock(registry().mutex);
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, s) != 0) fail(errno, "cannot make a socket pair");
  ::fcntl(s[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(s[1], F_SETFD, FD_CLOEXEC);
#else
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s) != 0)
    fail(errno, "cannot make a socket pair");
#endif
  return {Fd(s[0]), Fd(s[1])};
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

long read_some(int fd, char* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return static_cast<long>(r);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kFailed;
  }
}

long write_some(int fd, const char* data, std::size_t n) {
  for (;;) {
    struct stat st {};
    const bool socket = ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
    ssize_t r = socket ? ::send(fd, data, n, MSG_NOSIGNAL) : ::write(fd, data, n);
    if (r >= 0) return static_cast<long>(r);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kFailed;
  }
}

void wait_ready(int fd, bool for_write, int end_fd, std::optional<SteadyClock::time_point> deadline,
                std::chrono::milliseconds cap) {
  // Without a descriptor for the child's end, its end is looked for every few milliseconds.
  if (end_fd < 0 && (cap.count() < 0 || cap.count() > 5)) cap = std::chrono::milliseconds(5);
  pollfd p[2] = {{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0}, {end_fd, POLLIN, 0}};
  ::poll(p, 2, poll_timeout_ms(deadline, cap));
}

void wait_any_readable(const std::vector<int>& fds,
                       std::optional<SteadyClock::time_point> deadline) {
  std::vector<pollfd> p;
  p.reserve(fds.size());
  for (int fd : fds)
    if (fd >= 0) p.push_back({fd, POLLIN, 0});
  // Without a deadline the wait still wakes once a minute (poll_timeout_ms): harmless, the
  // caller looks again.
  ::poll(p.data(), p.size(), poll_timeout_ms(deadline, std::chrono::milliseconds(-1)));
}

int inherited_descriptor(int number) {
  return number >= 0 && ::fcntl(number, F_GETFD) != -1 ? number : -1;
}

Process::Process(const SpawnOptions& options) {
  started_ = SteadyClock::now();
  pid_ = spawn_registered(options, false);
  own_group_ = options.own_group && !options.new_session;
  group_registered_ = own_group_;
  end_fd_.reset(system::open_process_fd(pid_));
}

Process::~Process() {
  if (pid_ > 0 && !status_) {
    signal_group(SIGKILL);
    reap(true);
  }
}

void Process::signal_group(int sig) {
  if (pid_ <= 0 || status_) return;
  ::kill(own_group_ ? -pid_ : pid_, sig);
}

void Process::release_group() {
  if (!group_registered_) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.tell_guard('F', pid_);
  group_registered_ = false;
}

bool Process::ended() {
  if (status_ || pid_ <= 0) return true;
  return has_ended(pid_);
}

bool Process::reap(bool block) {
  if (status_) return true;
  if (pid_ <= 0) return true;
  if (block) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
  } else if (!has_ended(pid_)) {
    return false;
  }
  // The group is forgotten while its leader's id is still taken, so that the guard never ends
  // a group that a later process got the same id for.
  release_group();
  int st = 0;
  pid_t r;
  {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    do {
      r = ::waitpid(pid_, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    reg.owned.erase(pid_);
    reap_unowned(reg);  // what ended behind this child
  }
  if (r <= 0) {
    status_ = -1;  // not ours any more (reaped elsewhere): treat as ended
  } else if (WIFEXITED(st)) {
    status_ = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    status_ = 128 + WTERMSIG(st);
  } else {
    status_ = -1;
  }
  return true;
}

bool Process::wait_until(SteadyClock::time_point deadline) {
  for (;;) {
    if (reap(false)) return true;
    if (SteadyClock::now() >= deadline) return false;
    if (end_fd_) {
      pollfd p{end_fd_.get(), POLLIN, 0};
      ::poll(&p, 1, poll_timeout_ms(deadline, std::chrono::milliseconds(-1)));
    } else {
      std::this_thread::sleep_for(std::min<SteadyClock::duration>(deadline - SteadyClock::now(),
                                                                  std::chrono::milliseconds(5)));
    }
  }
}

void Process::terminate() {
  if (pid_ > 0 && !status_) ::kill(pid_, SIGTERM);
}

void Process::kill() {
  if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
}

void Process::terminate_group() { signal_group(SIGTERM); }
void Process::kill_group() { signal_group(SIGKILL); }

void Process::stop_group(SteadyClock::duration grace) {
  if (!own_group_) return stop(grace);
  if (status_) return;  // reaped: the group id may belong to someone else by now
  signal_group(SIGTERM);
  const auto deadline = SteadyClock::now() + grace;
  while (!ended() && SteadyClock::now() < deadline) {
    if (end_fd_) {
      pollfd p{end_fd_.get(), POLLIN, 0};
      ::poll(&p, 1, poll_timeout_ms(deadline, std::chrono::milliseconds(-1)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // The leader is not reaped yet, so its id still names this group.
  signal_group(SIGKILL);
  reap(true);
}

std::string find_executable(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find(':', i);
    if (j == std::string::npos) j = p.size();
    std::string dir = p.substr(i, j - i);
    std::string full = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st {};
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0)
      return full;
    i = j + 1;
  }
  return "";
}

bool spawn_detached(const std::vector<std::string>& argv) {
  SpawnOptions options;
  options.argv = argv;
  options.new_session = true;
  try {
    spawn_registered(options, true);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

int child_ended_signal() { return SIGCHLD; }

void start_process_guard() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.guard >= 0) return;
  system::become_subreaper();
  int s[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, s) != 0) return;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(s[0]);
    // Nothing of the agent stays open in the guard but its end of the link.
    const int keep = s[1];
    const long max = std::min(::sysconf(_SC_OPEN_MAX), 65536L);
    for (int fd = 3; fd < max; ++fd)
      if (fd != keep) ::close(fd);
    guard_main(keep);
  }
  ::close(s[1]);
  if (pid < 0) {
    ::close(s[0]);
    return;
  }
  ::fcntl(s[0], F_SETFD, FD_CLOEXEC);
  r.guard = s[0];  // the guard is reaped like a detached child should it ever end
}

void reap_children() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  reap_unowned(r);
}

void end_owned_children(SteadyClock::duration grace) {
  std::map<int, bool> owned;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    owned = r.owned;
  }
  for (auto [pid, group] : owned) ::kill(group ? -pid : pid, SIGTERM);
  const auto deadline = SteadyClock::now() + grace;
  for (;;) {
    bool all = std::all_of(owned.begin(), owned.end(), [](auto& e) { return has_ended(e.first); });
    if (all || SteadyClock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Leaders are not reaped here (their owners do that), so every id still names its group.
  for (auto [pid, group] : owned) ::kill(group ? -pid : pid, SIGKILL);
}

}  // namespace pemrox::platform
