#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "platform/async_io.hpp"
#include "platform/process.hpp"

// What the process layer builds from its system calls alone, the same on every system.
namespace pemrox::platform {

namespace asio = boost::asio;

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

Process::Process(Process&& other) noexcept
    : pid_(other.pid_),
      own_group_(other.own_group_),
      group_registered_(other.group_registered_),
      end_fd_(std::move(other.end_fd_)),
      status_(other.status_),
      started_(other.started_) {
  other.pid_ = -1;
  other.group_registered_ = false;
}

bool Process::running() { return !reap(false); }

void Process::wait() { reap(true); }

void Process::stop(SteadyClock::duration grace) {
  if (!running()) return;
  terminate();
  if (wait_for(grace)) return;
  kill();
  wait();
}

Completed run_with_limit(const std::vector<std::string>& argv, SteadyClock::duration limit,
                         std::size_t stderr_keep) {
  FdPair err = make_pipe();
  SpawnOptions options;
  options.argv = argv;
  options.stderr_fd = err.second.get();
  options.own_group = true;  // a time-out ends what the program started as well
  Process child(options);
  err.second.reset();
  const auto deadline = child.started() + limit;

  Completed done;
  std::string& tail = done.stderr_tail;
  auto keep_tail = [&] {
    if (tail.size() > stderr_keep) tail.erase(0, tail.size() - stderr_keep);
  };
  bool open = true;
  char buf[4096];
  set_nonblocking(err.first.get());
  while (!child.ended()) {
    if (SteadyClock::now() >= deadline) break;
    wait_ready(open ? err.first.get() : -1, false, child.end_fd(), deadline);
    if (!open) continue;
    long n = read_some(err.first.get(), buf, sizeof buf);
    if (n > 0) {
      tail.append(buf, static_cast<std::size_t>(n));
      keep_tail();
    } else if (n == 0 || n == kFailed) {
      open = false;
    }
  }
  if (!child.ended()) {
    child.stop_group(std::chrono::seconds(2));
  } else {
    child.wait();
    done.exit_status = child.exit_status();
  }
  // What is still buffered; descendants that keep the pipe open are not waited for.
  for (long n; open && (n = read_some(err.first.get(), buf, sizeof buf)) > 0;) {
    tail.append(buf, static_cast<std::size_t>(n));
    keep_tail();
  }
  return done;
}

asio::awaitable<bool> AsyncWatch::readable(std::optional<SteadyClock::time_point> deadline) {
  return wait(false, deadline);
}

asio::awaitable<bool> AsyncWatch::writable(std::optional<SteadyClock::time_point> deadline) {
  return wait(true, deadline);
}

// g++ 12 mishandles temporaries and conditions around co_await: every awaited call takes named
// arguments and its result goes to a named local.
asio::awaitable<bool> async_wait_end(Process& process,
                                     std::optional<SteadyClock::time_point> deadline) {
  AsyncWatch watch(co_await asio::this_coro::executor, process.end_fd());
  for (;;) {
    if (process.ended()) co_return true;
    const bool woke = co_await watch.readable(deadline);
    if (!woke) co_return process.ended();
  }
}

asio::awaitable<void> async_stop(Process& process, SteadyClock::duration grace, bool group) {
  if (process.exit_status()) co_return;  // reaped: its id may name someone else's group now
  if (!process.ended()) {
    if (group)
      process.terminate_group();
    else
      process.terminate();
    const std::optional<SteadyClock::time_point> until = SteadyClock::now() + grace;
    const bool ended = co_await async_wait_end(process, until);
    if (!ended) {
      if (group)
        process.kill_group();
      else
        process.kill();
      const std::optional<SteadyClock::time_point> forever;
      co_await async_wait_end(process, forever);
    }
  }
  if (group) process.kill_group();  // members that outlived their leader
  process.wait();
}

}  // namespace pemrox::platform
