/*
 * Builds the event loop and the worker pool on first use, and counts the pool's jobs, running or
 * waiting, so that run_blocking can refuse one.
 */
#include "http/runtime.hpp"

#include <atomic>
#include <boost/asio/post.hpp>

#include "http/request.hpp"

namespace pemrox::http {

const char* const kBusyDetail =
    "The agent is busy: every worker thread is taken and the waiting queue is full. Try again "
    "shortly.";

namespace {
std::atomic<std::size_t> pool_jobs{0};
}

asio::io_context& event_loop() {
  static asio::io_context loop{1};
  return loop;
}

WorkerPool& worker_pool() {
  static WorkerPool pool{{.max_threads = kWorkerThreads,
                          .kept_threads = kWorkerThreadsKept,
                          .idle_end = kWorkerIdleEnd}};
  return pool;
}

void stop_worker_pool() {
  worker_pool().stop();
  worker_pool().join();
}

namespace detail {

// A failed exchange reloads n, so the bound is checked again: with 40 + 256 places, a caller that
// finds 296 gets false.
bool try_enter_pool() {
  std::size_t n = pool_jobs.load();
  do {
    if (n >= kWorkerThreads + kWorkerQueue) return false;
  } while (!pool_jobs.compare_exchange_weak(n, n + 1));
  return true;
}

// Unbounded, so the count may pass 296.
void enter_pool() { ++pool_jobs; }
void leave_pool() { --pool_jobs; }

void refuse_busy() { throw HttpError(503, kBusyDetail); }

}  // namespace detail

}  // namespace pemrox::http
