// The worker pool: jobs run on as few threads as the load needs, never more than its bound, idle
// threads end, and a stopped pool runs nothing more.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "http/runtime.hpp"
#include "http/worker_pool.hpp"

namespace http = pemrox::http;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The pool is watched from outside, through its thread counters and the thread ids its jobs
// report. A Gate holds a known number of jobs inside at once, so the counters can be read under a
// steady load, and then lets them go; eventually() polls for what settles only after a job has
// returned. An idle time of 10 s applies unless a test passes its own.
http::WorkerPool::Options options(std::size_t max, std::size_t kept,
                                  std::chrono::milliseconds idle_end = 10s) {
  return {.max_threads = max, .kept_threads = kept, .idle_end = idle_end};
}

// Polls up to 1000 times, 5 ms apart, so it gives up after about five seconds. The call after the
// loop catches a condition that came true during the last sleep.
bool eventually(const std::function<bool()>& test) {
  for (int i = 0; i < 1000; ++i) {
    if (test()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return test();
}

// Runs `f` on the pool and waits for it and for its thread to be idle again.
template <class F>
void run_and_wait(http::WorkerPool& pool, F f) {
  std::promise<void> done;
  asio::post(pool, [&] {
    f();
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  // The future is ready before the thread has gone idle. Without this second wait the next job
  // could be posted while no thread is idle, and a second thread would start.
  ASSERT_TRUE(eventually([&] { return pool.idle_threads() == pool.threads(); }));
}

// Holds `n` jobs running at once until released.
struct Gate {
  // Guards the three fields below. One condition variable serves waiters with different
  // conditions, which is why changes are announced with notify_all.
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  int most_inside = 0;
  bool open = false;
  // Blocks the calling job until release(). The gate never closes again, so jobs that come later
  // pass straight through.
  void enter() {
    std::unique_lock lock(mutex);
    ++inside;
    most_inside = std::max(most_inside, inside);
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    --inside;
    changed.notify_all();
  }
  // Gives false after 10 s instead of hanging the test when too few jobs arrive.
  bool wait_inside(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return inside >= n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  // True also before any job has entered, so wait_inside() comes first. It tells that the jobs
  // left the gate, not that their threads are idle.
  bool wait_empty() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return inside == 0; });
  }
};

TEST(WorkerPool, JobsOneAfterAnotherStayOnOneThread) {
  // The bound of 40 leaves room for more threads, so a single one shows reuse and not the limit.
  http::WorkerPool pool(options(40, 2));
  std::set<std::thread::id> seen;
  // The set needs no lock: each job has finished before the next is posted.
  for (int i = 0; i < 200; ++i)
    run_and_wait(pool, [&] { seen.insert(std::this_thread::get_id()); });
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(pool.most_threads(), 1u);
}

TEST(WorkerPool, TheThreadIdleForTheShortestTimeTakesTheNextJob) {
  http::WorkerPool pool(options(8, 8));
  Gate gate;
  for (int i = 0; i < 4; ++i) asio::post(pool, [&] { gate.enter(); });
  ASSERT_TRUE(gate.wait_inside(4));
  gate.release();
  ASSERT_TRUE(gate.wait_empty());
  ASSERT_TRUE(eventually([&] { return pool.idle_threads() == 4; }));
  ASSERT_EQ(pool.threads(), 4u);
  // Four threads are idle now; a trickle of jobs goes to one of them, always the same one.
  std::set<std::thread::id> seen;
  for (int i = 0; i < 100; ++i)
    run_and_wait(pool, [&] { seen.insert(std::this_thread::get_id()); });
  EXPECT_EQ(seen.size(), 1u);
}

TEST(WorkerPool, NeverMoreThreadsThanTheBoundAndQueuedJobsRunLater) {
  struct Case {
    std::size_t max;
    int jobs;
  };
  for (const Case c : {Case{1, 5}, Case{3, 3}, Case{3, 20}, Case{8, 100}}) {
    SCOPED_TRACE(testing::Message() << c.max << " threads, " << c.jobs << " jobs");
    http::WorkerPool pool(options(c.max, 1));
    Gate gate;
    std::atomic<int> finished{0};
    for (int i = 0; i < c.jobs; ++i)
      asio::post(pool, [&] {
        gate.enter();
        ++finished;
      });
    // With 3 threads and 20 jobs this is 3, and 17 jobs wait in the queue until the gate opens.
    const int at_once = std::min<int>(c.max, c.jobs);
    ASSERT_TRUE(gate.wait_inside(at_once));
    std::this_thread::sleep_for(20ms);  // room for a thread too many to start
    EXPECT_EQ(pool.threads(), static_cast<std::size_t>(at_once));
    gate.release();
    EXPECT_TRUE(eventually([&] { return finished == c.jobs; }));
    // Read without the lock: once finished equals the job count, every job has left enter().
    EXPECT_EQ(gate.most_inside, at_once);
    EXPECT_EQ(pool.most_threads(), static_cast<std::size_t>(at_once));
  }
}

TEST(WorkerPool, IdleThreadsEndDownToTheKeptOnes) {
  http::WorkerPool pool(options(10, 2, 50ms));
  Gate gate;
  for (int i = 0; i < 6; ++i) asio::post(pool, [&] { gate.enter(); });
  ASSERT_TRUE(gate.wait_inside(6));
  EXPECT_EQ(pool.threads(), 6u);
  gate.release();
  EXPECT_TRUE(eventually([&] { return pool.threads() == 2; }));
  // Four idle periods of 50 ms, time enough for a kept thread to end if it were going to.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(pool.threads(), 2u);  // the kept ones stay however long they idle
  // The pool grows again when the load comes back.
  Gate again;
  // Two kept threads and three new ones make five. A second gate is needed because the first stays
  // open.
  for (int i = 0; i < 5; ++i) asio::post(pool, [&] { again.enter(); });
  ASSERT_TRUE(again.wait_inside(5));
  EXPECT_EQ(pool.threads(), 5u);
  again.release();
  EXPECT_TRUE(again.wait_empty());
}

TEST(WorkerPool, AStoppedPoolFinishesRunningJobsAndStartsNoOther) {
  auto pool = std::make_unique<http::WorkerPool>(options(1, 1));
  Gate gate;
  std::atomic<int> ran{0};
  auto dropped = std::make_shared<int>(0);
  std::weak_ptr<int> dropped_watch = dropped;
  asio::post(*pool, [&] {
    gate.enter();
    ++ran;
  });
  ASSERT_TRUE(gate.wait_inside(1));
  // The job takes the only strong reference, so the weak pointer expires exactly when the queued
  // job is destroyed.
  asio::post(*pool, [&ran, d = std::move(dropped)] { ++ran; });
  // Stopped while the gate still holds the only thread; after release() that thread could already
  // have taken the queued job.
  pool->stop();
  asio::post(*pool, [&ran] { ++ran; });
  // Must precede join(), which waits for the running job, itself blocked in the gate.
  gate.release();
  pool->join();
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(dropped_watch.expired());  // kept until the pool goes, never run
  pool.reset();
  EXPECT_TRUE(dropped_watch.expired());
}

TEST(WorkerPool, RunBlockingOnResumesTheAwaiterWithTheResultOrTheException) {
  http::WorkerPool pool(options(2, 1));
  asio::io_context loop;
  std::thread::id loop_thread = std::this_thread::get_id();
  int value = 0;
  std::string failure;
  bool resumed_on_loop = false;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        const std::thread::id pool_thread =
            co_await http::run_blocking_on(pool, [] { return std::this_thread::get_id(); });
        EXPECT_NE(pool_thread, loop_thread);
        value = co_await http::run_blocking_on(pool, [] { return 42; });
        resumed_on_loop = std::this_thread::get_id() == loop_thread;
        try {
          // The return type is spelled out because a body that only throws would deduce void.
          co_await http::run_blocking_on(pool, []() -> int { throw std::runtime_error("no"); });
        } catch (const std::runtime_error& e) {
          failure = e.what();
        }
      },
      asio::detached);
  // Runs the loop on the test's own thread, so loop_thread is the loop's id, and returns when no
  // work is left; the results can then be read without a lock.
  loop.run();
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(resumed_on_loop);
  EXPECT_EQ(failure, "no");
}

}  // namespace
