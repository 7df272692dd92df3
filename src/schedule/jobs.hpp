#pragma once
// The job scheduler: jobs by id, each with a trigger and a body. One scheduler thread sleeps until
// the next due time (woken by every add and remove) and hands due jobs to a fixed pool of job
// threads.
//
// A job never runs twice at once: a fire that finds the job's previous run still going is skipped
// with a WARNING line. A fire more than the grace late (every job thread was busy, or the machine
// slept) is skipped with a WARNING line too, and a job fires at most once per due time.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "schedule/trigger.hpp"

namespace pemrox::schedule {

class JobScheduler {
 public:
  using Body = std::function<void()>;

  struct Options {
    std::size_t threads = 10;
    Clock::duration grace = std::chrono::seconds(1);
    // The clock the due times are compared with.
    std::function<TimePoint()> now = [] { return Clock::now(); };
    // false: no scheduler thread; whoever owns the clock calls dispatch_due (tests do).
    bool clock_thread = true;
  };

  JobScheduler();
  explicit JobScheduler(Options options);
  // Stops as shutdown(0) would.
  ~JobScheduler();
  JobScheduler(const JobScheduler&) = delete;
  JobScheduler& operator=(const JobScheduler&) = delete;

  // Starts the threads (once; later calls do nothing).
  void start();
  // No fire after this; waiting jobs are dropped, sleep_for() of running bodies returns at once,
  // `stopped` is called (what running bodies are waiting on can be ended there), and the job
  // threads are waited for up to `wait`. True when every one of them ended; the others are left
  // to end by themselves.
  bool shutdown(Clock::duration wait, const std::function<void()>& stopped = {});
  bool stopping() const;
  // For job bodies: waits `d`, or less when the scheduler stops; false when it stopped.
  bool sleep_for(Clock::duration d);

  // Adds the job, or replaces the one of that id; its first fire is the trigger's first time
  // after now. Throws std::invalid_argument when the trigger has no such time.
  void add_job(const std::string& id, std::shared_ptr<const Trigger> trigger, Body body);
  // Removes the job; false when there was none. A run under way goes on.
  bool remove_job(const std::string& id);
  bool has_job(const std::string& id) const;
  std::optional<TimePoint> next_fire_time(const std::string& id) const;
  std::size_t job_count() const;
  // Whether a fire of the job is waiting for a thread or running.
  bool busy(const std::string& id) const;

  // One pass at `now`: every job due at or before it is handed to the job threads, or skipped as
  // late or busy. Answers the earliest next fire time of all jobs.
  std::optional<TimePoint> dispatch_due(TimePoint now);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pemrox::schedule
