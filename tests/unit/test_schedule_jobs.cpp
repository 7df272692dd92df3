// The job scheduler driven by an injected clock: the test calls dispatch_due with the times it
// wants, and the job threads run the bodies. Nothing here waits for time to pass.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "core/files.hpp"
#include "core/log.hpp"
#include "schedule/jobs.hpp"
#include "support.hpp"

namespace schedule = pemrox::schedule;
using namespace std::chrono_literals;

namespace {

constexpr auto kGuard = 10s;  // how long a test waits for a thread before it fails

// Counts body runs; a body can be held until the test lets it go.
// Waits until no fire of the job is waiting or running (its body's end comes a moment earlier).
bool idle(const schedule::JobScheduler& s, const std::string& id) {
  const auto until = std::chrono::steady_clock::now() + kGuard;
  while (s.busy(id))
    if (std::chrono::steady_clock::now() > until)
      return false;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

struct Probe {
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  int finished = 0;
  bool hold = false;

  schedule::JobScheduler::Body body() {
    return [this] {
      std::unique_lock lock(m);
      ++started;
      cv.notify_all();
      cv.wait(lock, [&] { return !hold; });
      ++finished;
      cv.notify_all();
    };
  }
  bool wait_started(int n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, kGuard, [&] { return started >= n; });
  }
  bool wait_finished(int n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, kGuard, [&] { return finished >= n; });
  }
  void release() {
    std::lock_guard lock(m);
    hold = false;
    cv.notify_all();
  }
};

class Jobs : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<pemrox::testing::TempDir>("pemrox-jobs");
    pemrox::log::open_file(dir_->path() / "app.log");
    now_ = schedule::Clock::from_time_t(1714521600);  // 2024-05-01 00:00:00 UTC
  }
  std::unique_ptr<schedule::JobScheduler> make(std::size_t threads = 10) {
    schedule::JobScheduler::Options o;
    o.threads = threads;
    o.clock_thread = false;
    o.now = [this] { return now_.load(); };
    auto s = std::make_unique<schedule::JobScheduler>(o);
    s->start();
    return s;
  }
  std::shared_ptr<schedule::Trigger> every_minute() {
    return std::make_shared<schedule::IntervalTrigger>(1min, now_.load());
  }
  std::string log_text() { return pemrox::core::read_file(dir_->path() / "app.log"); }
  // Log lines come from the job threads: waits (bounded) until one holds `needle`.
  bool wait_for_log(const std::string& needle) {
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (log_text().find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  std::unique_ptr<pemrox::testing::TempDir> dir_;
  std::atomic<schedule::TimePoint> now_;
};

TEST_F(Jobs, FiresOncePerDueTimeAndNeverAtRegistration) {
  auto s = make();
  Probe p;
  const auto t0 = now_.load();
  s->add_job("a", every_minute(), p.body());
  EXPECT_EQ(s->next_fire_time("a"), t0 + 1min);
  EXPECT_EQ(s->dispatch_due(t0), t0 + 1min);  // nothing at the registration time

  now_ = t0 + 1min;
  EXPECT_EQ(s->dispatch_due(now_), t0 + 2min);
  ASSERT_TRUE(p.wait_finished(1));
  ASSERT_TRUE(idle(*s, "a"));  // the thread has let go of it, so a busy skip cannot hide a fire
  // The same due time again, and a moment later within the same minute: no second fire.
  EXPECT_EQ(s->dispatch_due(now_), t0 + 2min);
  EXPECT_EQ(s->dispatch_due(t0 + 1min + 500ms), t0 + 2min);
  now_ = t0 + 2min;
  s->dispatch_due(now_);
  ASSERT_TRUE(p.wait_finished(2));
  EXPECT_TRUE(s->shutdown(kGuard));
  EXPECT_EQ(p.started, 2);
}

TEST_F(Jobs, ABusyJobIsNotStartedASecondTime) {
  auto s = make();
  Probe p;
  p.hold = true;
  const auto t0 = now_.load();
  s->add_job("schedule_7", every_minute(), p.body());
  now_ = t0 + 1min;
  s->dispatch_due(now_);
  ASSERT_TRUE(p.wait_started(1));
  now_ = t0 + 2min;
  s->dispatch_due(now_);  // the first run is still going
  p.release();
  ASSERT_TRUE(p.wait_finished(1));
  EXPECT_TRUE(s->shutdown(kGuard));
  EXPECT_EQ(p.started, 1);
  EXPECT_NE(log_text().find("WARNING: Execution of job \"schedule_7\" skipped"), std::string::npos)
      << log_text();
}

TEST_F(Jobs, AFireLateForAFreeThreadIsSkipped) {
  auto s = make(1);
  Probe blocker, late;
  blocker.hold = true;
  const auto t0 = now_.load();
  s->add_job("blocker", every_minute(), blocker.body());
  s->add_job("late", every_minute(), late.body());
  now_ = t0 + 1min;
  s->dispatch_due(now_);
  ASSERT_TRUE(blocker.wait_started(1));
  // The one job thread is busy; when it frees, "late" is more than a second past its time.
  now_ = t0 + 1min + 2s;
  blocker.release();
  ASSERT_TRUE(blocker.wait_finished(1));
  ASSERT_TRUE(wait_for_log("Run time of job \"late\" was missed by 2.000 s"));
  ASSERT_TRUE(idle(*s, "late"));
  now_ = t0 + 2min;
  s->dispatch_due(now_);  // the thread took the late fire first: "late" is free again and runs
  ASSERT_TRUE(late.wait_finished(1));
  EXPECT_TRUE(s->shutdown(kGuard));
  EXPECT_EQ(late.started, 1);
}

TEST_F(Jobs, TimesMissedWhileTheMachineSleptAreSkipped) {
  auto s = make();
  Probe p;
  const auto t0 = now_.load();
  s->add_job("a", every_minute(), p.body());
  // An hour later: the missed fires are not made up, but one due within the grace still runs.
  now_ = t0 + 60min + 500ms;
  EXPECT_EQ(s->dispatch_due(now_), t0 + 61min);
  ASSERT_TRUE(p.wait_finished(1));
  now_ = t0 + 90min + 30s;
  EXPECT_EQ(s->dispatch_due(now_), t0 + 91min);
  EXPECT_TRUE(s->shutdown(kGuard));
  EXPECT_EQ(p.started, 1);
  EXPECT_NE(log_text().find("Run time of job \"a\" was missed by"), std::string::npos);
}

TEST_F(Jobs, RemovedAndReplacedJobs) {
  auto s = make();
  Probe old_body, new_body;
  const auto t0 = now_.load();
  s->add_job("a", every_minute(), old_body.body());
  s->add_job("b", every_minute(), old_body.body());
  EXPECT_TRUE(s->remove_job("b"));
  EXPECT_FALSE(s->remove_job("b"));
  EXPECT_FALSE(s->has_job("b"));
  now_ = t0 + 30s;
  s->add_job("a", std::make_shared<schedule::IntervalTrigger>(1min, now_.load()), new_body.body());
  EXPECT_EQ(s->job_count(), 1u);
  EXPECT_EQ(s->next_fire_time("a"), t0 + 90s);  // the replacement counts from its own start
  now_ = t0 + 1min;
  EXPECT_EQ(s->dispatch_due(now_), t0 + 90s);
  now_ = t0 + 90s;
  s->dispatch_due(now_);
  ASSERT_TRUE(new_body.wait_finished(1));
  EXPECT_TRUE(s->shutdown(kGuard));
  EXPECT_EQ(old_body.started, 0);
  EXPECT_EQ(new_body.started, 1);
}

TEST_F(Jobs, ATriggerWithoutTimesIsRefused) {
  auto s = make();
  Probe p;
  auto never = std::make_shared<schedule::CronTrigger>(schedule::parse_crontab("0 0 30 2 *"));
  EXPECT_THROW(s->add_job("x", never, p.body()), std::invalid_argument);
  EXPECT_FALSE(s->has_job("x"));
}

TEST_F(Jobs, ShutdownEndsWaitsAndIsBounded) {
  auto s = make();
  const auto t0 = now_.load();
  // A body in a long wait returns as soon as the scheduler stops.
  Probe sleeper;
  bool slept_through = true;
  s->add_job("sleeper", every_minute(), [&] {
    {
      std::lock_guard lock(sleeper.m);
      ++sleeper.started;
      sleeper.cv.notify_all();
    }
    const bool full = s->sleep_for(1h);
    std::lock_guard lock(sleeper.m);
    slept_through = full;
    ++sleeper.finished;
    sleeper.cv.notify_all();
  });
  Probe stuck;
  stuck.hold = true;
  s->add_job("stuck", every_minute(), stuck.body());
  now_ = t0 + 1min;
  s->dispatch_due(now_);
  ASSERT_TRUE(stuck.wait_started(1));
  ASSERT_TRUE(sleeper.wait_started(1));
  // "stuck" ignores the stop: the wait gives up after its bound.
  EXPECT_FALSE(s->shutdown(50ms));
  EXPECT_TRUE(s->stopping());
  ASSERT_TRUE(sleeper.wait_finished(1));
  EXPECT_FALSE(slept_through);
  now_ = t0 + 2min;
  s->dispatch_due(now_);  // no fire after the stop
  stuck.release();
  ASSERT_TRUE(stuck.wait_finished(1));
  EXPECT_EQ(stuck.started, 1);
}

}  // namespace
