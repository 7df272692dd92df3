// The live runs: entries by log id that leave when their run ends, the hand-off that lets exactly
// one of a stop and the run's own end close the row, and the stop of a running step's whole
// process group (the direct call and the event-loop step).
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "engine/live_runs.hpp"
#include "test_runner_fixture.hpp"

namespace pemrox::engine {
namespace {

using pemrox::testing::DataFolder;
using Seconds = std::chrono::duration<double>;

// Entries leave through end(), not when their last pointer goes: alive still holds all 1000 when
// the size is back to 0.
TEST(LiveRuns, EntriesLeaveWhenTheirRunEnds) {
  LiveRuns runs;
  std::vector<std::shared_ptr<LiveRun>> alive;
  for (std::int64_t id = 1; id <= 1000; ++id) alive.push_back(runs.open(id));
  EXPECT_EQ(runs.size(), 1000u);
  // Ids start at 1 and the vector at 0, so id 7 sits at index 6.
  EXPECT_EQ(runs.find(7), alive[6]);
  for (auto& run : alive) run->end();
  EXPECT_EQ(runs.size(), 0u);
  EXPECT_EQ(runs.find(7), nullptr);
  // Thousands of runs one after another leave nothing behind.
  for (std::int64_t id = 1; id <= 5000; ++id) {
    // Its destructor ends the run at the close of each pass, so the next pass again sees a single
    // entry.
    const LiveRunEnd ends(runs.open(id));
    EXPECT_EQ(runs.size(), 1u);
  }
  EXPECT_EQ(runs.size(), 0u);
}

// One id can have two live entries. Ending either must remove that one alone and leave the other
// to be found.
TEST(LiveRuns, EntriesOfOneIdLeaveOneByOne) {
  struct Case {
    const char* name;
    int ends_first;  // 0: the older entry ends first, 1: the newer
  };
  for (const Case c : {Case{"a pause ending after its run was resumed", 0},
                       Case{"the losing answer to an approval", 1}}) {
    SCOPED_TRACE(c.name);
    LiveRuns runs;
    // A braced list is evaluated from left to right, so entries[0] is the older entry.
    std::shared_ptr<LiveRun> entries[2] = {runs.open(5), runs.open(5)};
    EXPECT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs.find(5), entries[1]);  // the newest
    entries[c.ends_first]->end();
    EXPECT_EQ(runs.find(5), entries[1 - c.ends_first]);
    EXPECT_EQ(runs.size(), 1u);
    entries[1 - c.ends_first]->end();
    EXPECT_EQ(runs.find(5), nullptr);
    EXPECT_EQ(runs.size(), 0u);
  }
}

// Whichever comes first, a stop or close(), decides who closes the row, and later calls can't
// change it. The first stop to win gets taken and a repeated one stopped; after close() has won,
// every stop gets closing.
TEST(LiveRuns, TheHandOffBetweenAStopAndTheRunsOwnEnd) {
  struct Case {
    const char* name;
    bool stop_first;
    LiveRun::Stop first_stop, second_stop;
    bool closes;
  };
  const Case cases[] = {
      {"stop before the end", true, LiveRun::Stop::taken, LiveRun::Stop::stopped, false},
      {"end before the stop", false, LiveRun::Stop::closing, LiveRun::Stop::closing, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveRuns runs;
    auto run = runs.open(1);
    LiveRun::Stop first{}, second{};
    bool closes = false;
    if (c.stop_first) {
      first = run->request_stop();
      second = run->request_stop();
      closes = run->close();
    } else {
      closes = run->close();
      first = run->request_stop();
      second = run->request_stop();
    }
    EXPECT_EQ(first, c.first_stop);
    EXPECT_EQ(second, c.second_stop);
    EXPECT_EQ(closes, c.closes);
    // The two flags are opposites: when close() returns false a stop has the row, and the run must
    // not close it as well.
    EXPECT_EQ(run->closed_as_stopped(), !c.closes);
    EXPECT_EQ(run->stop_requested(), c.stop_first);
    run->end();
    // The decision outlasts end(): a caller still holding the entry gets the same answer as
    // before.
    EXPECT_EQ(run->request_stop(), c.stop_first ? LiveRun::Stop::stopped : LiveRun::Stop::closing);
  }
}

TEST(LiveRuns, ExactlyOneOfARaceWins) {
  // Two stops and the run's own end at the same moment, many times over: one winner each time.
  LiveRuns runs;
  for (int i = 0; i < 300; ++i) {
    auto run = runs.open(i);
    // A starting gate: the three threads spin on it, so their calls fall as close together as
    // possible.
    std::atomic<int> go{0};
    std::atomic<int> taken{0}, stopped{0};
    // A plain bool is enough: only the owner thread writes it, and it is read after the join.
    bool closes = false;
    auto stopper = [&] {
      while (go.load() == 0) {
      }
      const LiveRun::Stop s = run->request_stop();
      if (s == LiveRun::Stop::taken) ++taken;
      if (s == LiveRun::Stop::stopped) ++stopped;
    };
    std::thread a(stopper), b(stopper);
    std::thread owner([&] {
      while (go.load() == 0) {
      }
      closes = run->close();
    });
    go = 1;
    a.join();
    b.join();
    owner.join();
    ASSERT_LE(taken.load(), 1);
    // Exactly one side wins: a stop was taken if and only if close() returned false. The next
    // checks confirm that the entry agrees and that the losing stop was told stopped.
    ASSERT_EQ(taken.load() == 1, !closes) << "round " << i;
    ASSERT_EQ(run->closed_as_stopped(), !closes);
    if (taken.load() == 1) ASSERT_EQ(stopped.load(), 1);
    run->end();
  }
  EXPECT_EQ(runs.size(), 0u);
}

// The second end() does nothing, so two waiters make two calls, not four. After the end on_end
// returns false and drops the callback, so its caller has to act on that itself.
TEST(LiveRuns, WaitersAreCalledOnceAtTheEnd) {
  LiveRuns runs;
  auto run = runs.open(3);
  int called = 0;
  EXPECT_TRUE(run->on_end([&] { ++called; }));
  EXPECT_TRUE(run->on_end([&] { ++called; }));
  run->end();
  run->end();
  EXPECT_EQ(called, 2);
  EXPECT_FALSE(run->on_end([&] { ++called; }));
  EXPECT_EQ(called, 2);
  EXPECT_TRUE(run->ended());
}

TEST(LiveRuns, TheStoppedOutput) {
  // Compares the whole object, so an added or renamed key fails as well.
  EXPECT_EQ(stopped_output(),
            Json({{"type", "message"}, {"message", "사용자가 실행을 중지했습니다."}}));
}

// ---------------------------------------------------------------------------------------------
// Stopping a running step: the script starts a child, which starts a grandchild that ignores
// the terminate; all three must be gone.

constexpr const char* kFamily = R"(import os, subprocess, sys, time
GRAND = """import signal, time
signal.signal(signal.SIGTERM, signal.SIG_IGN)
open('grand.pid', 'w').write(str(__import__('os').getpid()))
while True:
    time.sleep(0.05)
"""
CHILD = "import subprocess, sys, time\n" \
        "subprocess.Popen([sys.executable, '-c', " + repr(GRAND) + "])\n" \
        "while True:\n    time.sleep(0.05)\n"

def run(**kw):
    p = subprocess.Popen([sys.executable, '-c', CHILD])
    open('child.pid', 'w').write(str(p.pid))
    open('leader.pid', 'w').write(str(os.getpid()))
    while True:
        time.sleep(0.05)
)";

// Runs the script family in a test folder and follows its three processes through the pid files
// they write there.
class StepStopTest : public DataFolder {
 protected:
  // Waits up to 400 x 25 ms = 10 s. A file exists from the moment the script opens it, so an empty
  // one counts as not yet written.
  int read_pid(const char* name) {
    const auto file = dir() / name;
    for (int i = 0; i < 400; ++i) {
      const std::string text = pemrox::testing::slurp(file);
      if (!text.empty()) return std::stoi(text);
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ADD_FAILURE() << name << " was never written";
    return -1;
  }
  // Gone: no such process, or one that has ended and waits to be reaped.
  static bool gone(int pid) {
    // Signal 0 delivers nothing; it only checks whether the process can be signalled.
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself hold spaces or brackets, so the last
    // ") " is the one to look for. In "12 (python3) Z 1" it is at 11 and the state letter at 13.
    // If the process vanishes before the read, the text is empty and the next poll settles it.
    const auto close = text.rfind(") ");
    return close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z';
  }
  void expect_family_gone() {
    for (const char* name : {"leader.pid", "child.pid", "grand.pid"}) {
      const int pid = read_pid(name);
      bool ended = false;
      // Up to 100 x 20 ms = 2 s for each process, as the system may need a moment after the step
      // has returned.
      for (int i = 0; i < 100 && !(ended = gone(pid)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_TRUE(ended) << name << " " << pid << " outlived the stop";
    }
  }
  static Json kwargs() { return Json{{"session_id", "5d6e7f80-1a2b-4c3d-8e9f-0a1b2c3d4e5f"}}; }
  // Once the whole family runs: the stop, and the step's thread ended within the stop's waits.
  void stop_family(StepStop& stop, std::thread& step) {
    // The grandchild writes its pid after it has set terminate to be ignored, so from here on a
    // terminate alone can't end the group.
    read_pid("grand.pid");
    const auto start = std::chrono::steady_clock::now();
    stop.request(std::chrono::seconds(2));
    // Joined before the clock is read, so the bound covers the step's own return as well as the
    // request.
    step.join();
    EXPECT_LT(Seconds(std::chrono::steady_clock::now() - start).count(), 6.0);
  }
};

TEST_F(StepStopTest, TheRunsOwnStopEndsADirectCallAndItsWholeGroup) {
  seal_run("family", kFamily);
  // Two separate stops are passed to the call; requesting one must end the step without marking
  // the other.
  StepStop scheduler_wide, own;
  std::optional<std::string> failure;
  std::thread step([&] {
    // An exception leaving a thread's function would end the whole test program, so it is caught
    // here and its text read after the join.
    try {
      run_script("family", kwargs(), scheduler_wide, &own);
    } catch (const ScriptError& e) {
      failure = e.what();
    }
  });
  stop_family(own, step);
  // Fatal, because the next line dereferences the optional.
  ASSERT_TRUE(failure);
  EXPECT_NE(failure->find("ended without a result"), std::string::npos) << *failure;
  expect_family_gone();
  EXPECT_FALSE(scheduler_wide.requested());
}

TEST_F(StepStopTest, ARequestedStopEndsAnEventLoopStepAndItsWholeGroup) {
  seal_run("family", kFamily);
  StepStop stop;
  boost::asio::io_context loop;
  bool failed = false;
  // Named locals, alive until the loop has finished: a coroutine that takes its arguments by
  // reference would be left with dangling ones if they were temporaries.
  const std::string cmd = "family";
  const Json args = kwargs();
  boost::asio::co_spawn(loop, run_script_async(cmd, args, &stop),
                        [&](std::exception_ptr e, ScriptResult) { failed = e != nullptr; });
  // The loop gets its own thread because this one has to make the request while the step runs. The
  // flag failed is written there and read after stop_family has joined it.
  std::thread runner([&] { loop.run(); });
  stop_family(stop, runner);
  EXPECT_TRUE(failed);
  expect_family_gone();
}

// The request comes before both kinds of call. Each must fail, and the missing ran.txt shows that
// the script was not started by either.
TEST_F(StepStopTest, AStepStartedAfterTheRequestRunsNothing) {
  seal_run("marker", "def run(**kw):\n    open('ran.txt', 'w').write('yes')\n");
  StepStop stop;
  stop.request(std::chrono::seconds(2));
  EXPECT_THROW(run_script("marker", kwargs(), stop), ScriptError);
  boost::asio::io_context loop;
  bool failed = false;
  const std::string cmd = "marker";
  const Json args = kwargs();
  boost::asio::co_spawn(loop, run_script_async(cmd, args, &stop),
                        [&](std::exception_ptr e, ScriptResult) { failed = e != nullptr; });
  // Needs no second thread: the stop is already requested, and run() returns once the coroutine
  // has completed.
  loop.run();
  EXPECT_TRUE(failed);
  EXPECT_FALSE(std::filesystem::exists(dir() / "ran.txt"));
}

}  // namespace
}  // namespace pemrox::engine
