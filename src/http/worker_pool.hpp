#pragma once
// A pool of threads for blocking work that keeps as few of them warm as the load needs.
//
// A job goes to the thread that became idle last, and a thread starts only when every started one
// is busy. Every thread that has run work holds the allocator's per-thread cache of freed blocks,
// and those blocks pin the pages around them; a pool that hands each job to the longest-idle
// thread (as a shared condition variable does) warms every thread by turns, so the process grows
// with the number of threads whatever the load. Here a steady trickle of work stays on one or two
// threads, and a thread idle for `idle_end` ends (its cache given back) while more than
// `kept_threads` live.
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace pemrox::http {

class WorkerPool : public boost::asio::execution_context {
 public:
  class executor_type;

  struct Options {
    std::size_t max_threads = 1;
    std::size_t kept_threads = 1;  // never ended for idleness
    std::chrono::steady_clock::duration idle_end = std::chrono::seconds(30);
  };

  explicit WorkerPool(Options options);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Stops and joins; jobs not yet started are destroyed without running.
  ~WorkerPool();

  executor_type get_executor() noexcept;

  // No job starts any more; the running ones finish. Jobs not yet started stay until the pool is
  // destroyed, as with Asio's own pools.
  void stop();
  // Waits for every thread to end (after stop()).
  void join();

  // Threads alive now, those of them waiting for work, and the most that ever lived at once (for
  // tests and figures).
  std::size_t threads() const;
  std::size_t idle_threads() const;
  std::size_t most_threads() const;

 private:
  // A move-only job (Asio's handlers are move-only).
  class Job {
   public:
    Job() = default;
    template <class F>
    explicit Job(F&& f) : run_(std::make_unique<Of<std::decay_t<F>>>(std::forward<F>(f))) {}
    explicit operator bool() const { return run_ != nullptr; }
    void operator()() {
      auto run = std::move(run_);
      run->call();
    }

   private:
    struct Base {
      virtual ~Base() = default;
      virtual void call() = 0;
    };
    template <class F>
    struct Of final : Base {
      explicit Of(F&& f) : f(std::move(f)) {}
      explicit Of(const F& f) : f(f) {}
      void call() override { f(); }
      F f;
    };
    std::unique_ptr<Base> run_;
  };

  struct Worker {
    std::condition_variable wake;
    Job job;  // handed over by post() while the worker waits
    std::thread thread;
  };

  void post(Job job);
  void work(Worker* self, Job first);
  // Joins threads that ended for idleness (outside the lock).
  void join_ended(std::vector<std::thread>& ended);

  const Options options_;
  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::list<Worker> workers_;  // every live thread
  std::vector<Worker*> idle_;  // waiting ones, the last one to become idle at the back
  std::deque<Job> queue_;      // jobs waiting while every thread is busy
  std::vector<std::thread> ended_;
  std::size_t most_ = 0;
};

// An Asio executor of the pool: asio::post, co_spawn and any_io_executor accept it.
class WorkerPool::executor_type {
 public:
  explicit executor_type(WorkerPool& pool) noexcept : pool_(&pool) {}

  template <class F>
  void execute(F&& f) const {
    pool_->post(Job(std::forward<F>(f)));
  }

  WorkerPool& query(boost::asio::execution::context_t) const noexcept { return *pool_; }
  static constexpr boost::asio::execution::blocking_t query(
      boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.never;
  }
  executor_type require(boost::asio::execution::blocking_t::never_t) const noexcept {
    return *this;
  }

  friend bool operator==(const executor_type& a, const executor_type& b) noexcept {
    return a.pool_ == b.pool_;
  }
  friend bool operator!=(const executor_type& a, const executor_type& b) noexcept {
    return a.pool_ != b.pool_;
  }

 private:
  WorkerPool* pool_;
};

inline WorkerPool::executor_type WorkerPool::get_executor() noexcept {
  return executor_type(*this);
}

}  // namespace pemrox::http
