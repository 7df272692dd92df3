/*
 * Runs jobs at the times their triggers give. A pass of dispatch(), made by the clock thread or
 * through dispatch_due(), moves due jobs from a time-ordered set into a queue; the job threads
 * take them from there and run the bodies with the lock released. One mutex guards the job map,
 * the due set, the busy ids and the queue. shutdown() is final: start() does nothing after it.
 */
#include "schedule/jobs.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/log.hpp"

namespace pemrox::schedule {
namespace {

struct Job {
  std::shared_ptr<const Trigger> trigger;
  JobScheduler::Body body;
  // Mirrors the job's entry in State::due; empty when the trigger has no time left, though the job
  // itself stays registered.
  std::optional<TimePoint> next;
  // Renewed by every add_job(), so a queued fire can be told from those of the job that replaced
  // it.
  std::uint64_t generation = 0;
};

struct Fire {
  std::string id;
  std::uint64_t generation = 0;
  TimePoint due;
  // A copy, so replacing or removing the job cannot destroy the function while it runs.
  JobScheduler::Body body;
};

double seconds_of(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// Shared with the threads, so that a thread left running after shutdown still has it.
struct JobScheduler::State {
  Options options;
  mutable std::mutex m;
  std::condition_variable wake;   // the scheduler thread: the job set changed, or stop
  std::condition_variable work;   // the job threads: a fire waits, or stop
  std::condition_variable stop;   // sleeping bodies
  std::condition_variable ended;  // shutdown: a job thread ended
  std::unordered_map<std::string, Job> jobs;
  std::set<std::pair<TimePoint, std::string>> due;
  std::unordered_set<std::string> busy;  // ids with a fire waiting or running
  std::deque<Fire> queue;
  std::uint64_t generations = 0;
  bool started = false;
  bool stopping = false;
  std::size_t alive = 0;
  std::vector<std::thread> threads;
  std::thread clock;

  // The caller holds m and has already taken the job's older entry out of due, or that entry would
  // fire as well.
  void schedule(const std::string& id, Job& job, std::optional<TimePoint> next) {
    job.next = next;
    if (next) due.emplace(*next, id);
  }

  std::optional<TimePoint> dispatch(TimePoint now) {
    while (!due.empty() && due.begin()->first <= now) {
      auto [at, id] = *due.begin();
      due.erase(due.begin());
      auto it = jobs.find(id);
      if (it == jobs.end()) continue;
      Job& job = it->second;
      TimePoint fire = at;
      // With a grace of 1 s and a job every full minute, due at 12:00:00, a pass at 12:03:00.4
      // logs the miss and fires for 12:03:00, while one at 12:03:30 fires nothing and moves on to
      // 12:04:00. The extra tick subtracted below lets a time exactly the grace late still count,
      // as it does in this test.
      if (now - at > options.grace) {
        log::warning("Run time of job \"{}\" was missed by {:.3f} s", id, seconds_of(now - at));
        // A later time that is still within the grace fires; the missed ones do not.
        auto within = job.trigger->next_after(now - options.grace - Clock::duration(1));
        if (!within || *within > now) {
          schedule(id, job, within);
          continue;
        }
        fire = *within;
      }
      if (busy.count(id)) {
        log::warning("Execution of job \"{}\" skipped: its previous run is still going", id);
      } else {
        busy.insert(id);
        queue.push_back(Fire{id, job.generation, fire, job.body});
        work.notify_one();
      }
      // Counted from the fired time, not from now, so the loop also meets the times passed since.
      // For a job every 0.2 s, due at 0.0 with now at 0.5, the first is queued, 0.2 and 0.4 are
      // skipped as busy, and 0.6 comes next.
      schedule(id, job, job.trigger->next_after(fire));
    }
    if (due.empty()) return std::nullopt;
    return due.begin()->first;
  }

  void clock_loop() {
    std::unique_lock lock(m);
    while (!stopping) {
      auto next = dispatch(options.now());
      if (stopping) break;
      if (next)
        wake.wait_until(lock, *next);
      else
        wake.wait(lock);
    }
  }

  void job_loop() {
    std::unique_lock lock(m);
    while (true) {
      work.wait(lock, [&] { return stopping || !queue.empty(); });
      if (stopping) break;
      Fire f = std::move(queue.front());
      queue.pop_front();
      auto it = jobs.find(f.id);
      if (it == jobs.end() || it->second.generation != f.generation) {
        busy.erase(f.id);  // removed or replaced while it waited
        continue;
      }
      // dispatch() checked the lateness before queueing; this covers the wait for a free thread.
      const auto late = options.now() - f.due;
      if (late > options.grace) {
        log::warning("Run time of job \"{}\" was missed by {:.3f} s", f.id, seconds_of(late));
        busy.erase(f.id);
        continue;
      }
      // Bodies may call sleep_for() or add_job(), which lock m themselves.
      lock.unlock();
      try {
        f.body();
      } catch (const std::exception& e) {
        log::error("Job \"{}\" raised an exception: {}", f.id, e.what());
      } catch (...) {
        log::error("Job \"{}\" raised an exception", f.id);
      }
      lock.lock();
      busy.erase(f.id);
    }
    --alive;
    ended.notify_all();
  }
};

JobScheduler::JobScheduler() : JobScheduler(Options{}) {}

JobScheduler::JobScheduler(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
}

JobScheduler::~JobScheduler() { shutdown(Clock::duration::zero()); }

void JobScheduler::start() {
  std::lock_guard lock(state_->m);
  if (state_->started || state_->stopping) return;
  state_->started = true;
  for (std::size_t i = 0; i < state_->options.threads; ++i) {
    ++state_->alive;
    state_->threads.emplace_back([s = state_] { s->job_loop(); });
  }
  if (state_->options.clock_thread) state_->clock = std::thread([s = state_] { s->clock_loop(); });
}

bool JobScheduler::shutdown(Clock::duration wait, const std::function<void()>& stopped) {
  std::unique_lock lock(state_->m);
  if (state_->stopping) return state_->alive == 0;
  state_->stopping = true;
  state_->queue.clear();
  state_->wake.notify_all();
  state_->work.notify_all();
  state_->stop.notify_all();
  std::thread clock = std::move(state_->clock);
  std::vector<std::thread> threads = std::move(state_->threads);
  if (stopped) {
    // Released so that `stopped` may use the scheduler and running bodies can finish meanwhile;
    // `wait` starts counting after it returns.
    lock.unlock();
    stopped();
    lock.lock();
  }
  const bool all = state_->ended.wait_for(lock, wait, [&] { return state_->alive == 0; });
  lock.unlock();
  // The clock thread needs m to see stopping, so joining it with the lock held would deadlock.
  if (clock.joinable()) clock.join();
  for (std::thread& t : threads) {
    // One thread still running means all are detached. This also covers a body that calls
    // shutdown(): its own thread still counts as alive, so it does not try to join itself.
    if (all)
      t.join();
    else
      t.detach();
  }
  return all;
}

bool JobScheduler::stopping() const {
  std::lock_guard lock(state_->m);
  return state_->stopping;
}

bool JobScheduler::sleep_for(Clock::duration d) {
  std::unique_lock lock(state_->m);
  return !state_->stop.wait_for(lock, d, [&] { return state_->stopping; });
}

void JobScheduler::add_job(const std::string& id, std::shared_ptr<const Trigger> trigger,
                           Body body) {
  if (!trigger) throw std::invalid_argument("a job needs a trigger");
  const TimePoint now = state_->options.now();
  // Worked out before anything changes, so a trigger without a coming time leaves an existing job
  // of this id as it was.
  const std::optional<TimePoint> first = trigger->next_after(now);
  if (!first) throw std::invalid_argument("the rule names no time after now");
  std::lock_guard lock(state_->m);
  auto& s = *state_;
  auto [it, inserted] = s.jobs.try_emplace(id);
  // The old due entry is found by its time, so it must go before schedule() overwrites next.
  if (!inserted && it->second.next) s.due.erase({*it->second.next, id});
  it->second.trigger = std::move(trigger);
  it->second.body = std::move(body);
  it->second.generation = ++s.generations;
  s.schedule(id, it->second, first);
  s.wake.notify_all();
}

bool JobScheduler::remove_job(const std::string& id) {
  std::lock_guard lock(state_->m);
  auto it = state_->jobs.find(id);
  if (it == state_->jobs.end()) return false;
  if (it->second.next) state_->due.erase({*it->second.next, id});
  // busy is left alone: a running body's thread clears it at the end, and job_loop() drops a fire
  // still queued.
  state_->jobs.erase(it);
  state_->wake.notify_all();
  return true;
}

bool JobScheduler::has_job(const std::string& id) const {
  std::lock_guard lock(state_->m);
  return state_->jobs.count(id) != 0;
}

std::optional<TimePoint> JobScheduler::next_fire_time(const std::string& id) const {
  std::lock_guard lock(state_->m);
  auto it = state_->jobs.find(id);
  if (it == state_->jobs.end()) return std::nullopt;
  return it->second.next;
}

bool JobScheduler::busy(const std::string& id) const {
  std::lock_guard lock(state_->m);
  return state_->busy.count(id) != 0;
}

std::size_t JobScheduler::job_count() const {
  std::lock_guard lock(state_->m);
  return state_->jobs.size();
}

// Only queues the fires: the bodies need the threads of start(), and an id stays busy until one of
// them has dealt with its fire.
std::optional<TimePoint> JobScheduler::dispatch_due(TimePoint now) {
  std::lock_guard lock(state_->m);
  return state_->dispatch(now);
}

}  // namespace pemrox::schedule
