#pragma once
// The two execution contexts of the agent: one event-loop thread and the worker pool.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "http/worker_pool.hpp"

namespace pemrox::http {

namespace asio = boost::asio;

// The pool's threads, and how many more jobs may wait for one before run_blocking refuses.
inline constexpr std::size_t kWorkerThreads = 40;
inline constexpr std::size_t kWorkerQueue = 256;
// Threads of the pool beyond the first kWorkerThreadsKept end after this long without work.
inline constexpr std::size_t kWorkerThreadsKept = 2;
inline constexpr std::chrono::seconds kWorkerIdleEnd{30};

// The detail of the 503 answer when the pool's queue is full.
extern const char* const kBusyDetail;

// The event loop: WebSocket handlers, async handlers, background job lists, peer links, running
// steps.
asio::io_context& event_loop();

// The worker pool: blocking handlers and the blocking parts of runs. Its threads start as the
// load needs them, a job goes to the thread idle for the shortest time, and threads idle for
// kWorkerIdleEnd end: a trickle of runs keeps one or two threads (and their allocator caches)
// warm, not all of them.
WorkerPool& worker_pool();

// Runs a blocking function on `pool` and resumes the awaiting coroutine with its result (or its
// exception) on the coroutine's own executor. For pools of a subsystem's own (the metrics
// sampler); the worker pool goes through run_blocking and its queue bound.
template <class Pool, class F>
auto run_blocking_on(Pool& pool, F f) -> asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  co_return co_await asio::co_spawn(
      pool,
      [f = std::move(f)]() mutable -> asio::awaitable<R> {
        if constexpr (std::is_void_v<R>) {
          f();
          co_return;
        } else {
          co_return f();
        }
      },
      asio::use_awaitable);
}

// Stops the pool (jobs not yet started are dropped) and joins its threads: the agent's shutdown.
void stop_worker_pool();

namespace detail {
// A place among the jobs on the pool or waiting for it: false when every place is taken.
bool try_enter_pool();
void enter_pool();
void leave_pool();
struct PoolPlace {
  ~PoolPlace() { leave_pool(); }
};
[[noreturn]] void refuse_busy();

// The job holds its place among the pool's jobs until it has run.
template <class F>
auto on_pool(F f) -> asio::awaitable<std::invoke_result_t<F>> {
  return run_blocking_on(worker_pool(), [f = std::move(f)]() mutable {
    PoolPlace place;
    return f();
  });
}
}  // namespace detail

// Runs a blocking function on the worker pool and resumes the awaiting coroutine with its result
// (or its exception) on the coroutine's own executor. Throws HttpError 503 (kBusyDetail) at once
// when kWorkerThreads jobs run and kWorkerQueue more wait.
template <class F>
auto run_blocking(F f) -> asio::awaitable<std::invoke_result_t<F>> {
  if (!detail::try_enter_pool()) detail::refuse_busy();
  return detail::on_pool(std::move(f));
}

// The same for work that must not be refused (finishing a run that holds a worker slot): it
// waits for its turn however long the queue is.
template <class F>
auto run_blocking_always(F f) -> asio::awaitable<std::invoke_result_t<F>> {
  detail::enter_pool();
  return detail::on_pool(std::move(f));
}

// Runs a coroutine on the event loop from another thread and waits for its result (or its
// exception). When it has not finished within `limit`, or the loop has stopped already,
// std::runtime_error is thrown and the coroutine goes on by itself (or never runs). Called on the
// loop itself, the coroutine is started without waiting (waiting there would stall the loop that
// has to run it) and `when_on_loop` is the answer. `make` moves into the coroutine's frame and
// lives as long as the coroutine does, so its captures may be used after any suspension, also once
// this call has returned.
template <class T>
T run_on_loop_and_wait(std::function<asio::awaitable<T>()> make, T when_on_loop,
                       std::chrono::steady_clock::duration limit) {
  auto& loop = event_loop();
  if (loop.get_executor().running_in_this_thread()) {
    asio::co_spawn(loop, std::move(make), asio::detached);
    return when_on_loop;
  }
  if (loop.stopped()) throw std::runtime_error("the event loop has stopped");
  auto done = std::make_shared<std::promise<T>>();
  std::future<T> result = done->get_future();
  asio::co_spawn(loop, std::move(make), [done](std::exception_ptr e, T value) {
    if (e)
      done->set_exception(e);
    else
      done->set_value(std::move(value));
  });
  if (result.wait_for(limit) != std::future_status::ready)
    throw std::runtime_error(
        "the event loop did not finish the work within " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
        " seconds");
  return result.get();
}

}  // namespace pemrox::http
