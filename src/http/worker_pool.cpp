/*
 * Runs posted jobs on threads started on demand. post() hands a job to an idle worker, a new one
 * or the queue, and each worker loops in work(), taking queued jobs before it goes idle. One mutex
 * guards the lists and the stop flag; jobs run and threads are joined outside it. stop() comes
 * before join(), which could otherwise wait on workers that have no reason to end.
 */
#include "http/worker_pool.hpp"

#include <algorithm>

namespace pemrox::http {

WorkerPool::WorkerPool(Options options) : options_(options) {}

WorkerPool::~WorkerPool() {
  stop();
  join();
  shutdown();
  // The jobs that never ran are destroyed with the queue.
}

void WorkerPool::post(Job job) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mutex_);
    ended.swap(ended_);
    if (stopped_) {
      // Never runs: destroyed with the pool, as a stopped Asio pool keeps it.
      queue_.push_back(std::move(job));
    } else if (!idle_.empty()) {
      Worker* w = idle_.back();
      idle_.pop_back();
      w->job = std::move(job);
      w->wake.notify_one();
    } else if (workers_.size() < std::max<std::size_t>(1, options_.max_threads)) {
      // The list keeps each Worker at a fixed address, which its thread and idle_ rely on. One is
      // allowed even when max_threads is 0, or jobs would queue forever.
      Worker& w = workers_.emplace_back();
      w.thread = std::thread(
          [this, self = &w, first = std::move(job)]() mutable { work(self, std::move(first)); });
      most_ = std::max(most_, workers_.size());
    } else {
      queue_.push_back(std::move(job));
    }
  }
  join_ended(ended);
}

void WorkerPool::work(Worker* self, Job job) {
  for (;;) {
    // Empty after an idle time-out that kept this thread.
    if (job) job();
    std::unique_lock lock(mutex_);
    if (stopped_) return;
    if (!queue_.empty()) {
      job = std::move(queue_.front());
      queue_.pop_front();
      continue;
    }
    idle_.push_back(self);
    const bool woken = self->wake.wait_for(
        lock, options_.idle_end, [&] { return stopped_ || static_cast<bool>(self->job); });
    // Checked before stopped_, so a job handed over just before stop() still runs.
    if (self->job) {  // post() took it off the idle list
      job = std::move(self->job);
      continue;
    }
    // Stopped, or idle for idle_end: off the idle list either way.
    idle_.erase(std::remove(idle_.begin(), idle_.end(), self), idle_.end());
    if (stopped_) return;
    // With kept_threads 2 and three idle workers, the first to time out leaves and the others
    // stay. A thread cannot join itself, so its handle goes to ended_ for a later post() or
    // join().
    if (!woken && workers_.size() > options_.kept_threads) {
      auto it = std::find_if(workers_.begin(), workers_.end(),
                             [&](const Worker& w) { return &w == self; });
      ended_.push_back(std::move(it->thread));
      workers_.erase(it);
      return;
    }
  }
}

void WorkerPool::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  for (Worker* w : idle_) w->wake.notify_one();
}

void WorkerPool::join() {
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(ended_);
      // Handles are taken under the lock but joined outside it, because an ending worker needs the
      // mutex to see stopped_.
      for (Worker& w : workers_)
        if (w.thread.joinable()) threads.push_back(std::move(w.thread));
    }
    if (threads.empty()) break;
    join_ended(threads);
  }
  std::lock_guard lock(mutex_);
  workers_.clear();
  idle_.clear();
}

void WorkerPool::join_ended(std::vector<std::thread>& ended) {
  for (std::thread& t : ended)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  for (std::thread& t : ended)
    if (t.joinable()) t.detach();  // a job that joins its own pool: it ends on its own
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

std::size_t WorkerPool::idle_threads() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

std::size_t WorkerPool::most_threads() const {
  std::lock_guard lock(mutex_);
  return most_;
}

}  // namespace pemrox::http
