// Spare interpreters: a step that takes the child started ahead of time gets what a child
// started for it would have got, never shares a process with another step, and never gets a
// spare that died or no longer fits the settings.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "engine/runner.hpp"
#include "python/spare.hpp"
#include "test_runner_fixture.hpp"

namespace pemrox::engine {
namespace {

using pemrox::testing::DataFolder;
using pemrox::testing::slurp;
using pemrox::testing::spit;
namespace fs = std::filesystem;

// What the step's process sees, and how long before the step it was started (from its start
// time in /proc against the system's uptime).
constexpr const char* kProbe = R"(import os, sys

def _age():
    with open('/proc/self/stat') as f:
        start = int(f.read().rsplit(')', 1)[1].split()[19])
    with open('/proc/uptime') as f:
        up = float(f.read().split()[0])
    return up - start / os.sysconf('SC_CLK_TCK')

def run(**kw):
    return {'pid': os.getpid(), 'age': _age(), 'cwd': os.getcwd(), 'env': dict(os.environ),
            'path': list(sys.path), 'fds': sorted(int(n) for n in os.listdir('/proc/self/fd')),
            'marker': os.environ.get('SPARE_MARKER')}
)";

// A /proc entry of a process or thread that may end (and be reaped) while it is read: empty then.
std::string read_proc(const fs::path& entry) {
  try {
    return slurp(entry);
  } catch (const std::exception&) {
    return {};
  }
}

// A process reaped while its entry is read is no zombie (it is gone).
bool is_zombie(int pid) {
  const std::string stat = read_proc(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.substr(close + 2, 1) == "Z";
}

// Children of this process that run the bootstrap and are not zombies.
std::vector<int> waiting_children() {
  std::vector<int> found;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::istringstream in(read_proc(task.path() / "children"));
    for (int pid; in >> pid;) {
      const fs::path proc = fs::path("/proc") / std::to_string(pid);
      const std::string stat = read_proc(proc / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos || stat.substr(close + 2, 1) == "Z") continue;
      if (read_proc(proc / "cmdline").find("_main(3, 4)") != std::string::npos)
        found.push_back(pid);
    }
  }
  return found;
}

// The pool's base count and its bound (by default the same: a pool that does not grow).
void set_spares(int count, int most = -1) {
  config::Settings s = config::settings();
  s.spare_interpreters = count;
  s.spare_max = most < 0 ? count : most;
  config::set_settings(s);
}

class SpareTest : public DataFolder {
 protected:
  void SetUp() override {
    DataFolder::SetUp();
    set_spares(1);
  }
  void TearDown() override {
    ::unsetenv("SPARE_MARKER");
    set_spares(1);
    DataFolder::TearDown();
  }

  // A package whose declaration names a pip package that its task library already holds.
  void probe(const std::string& command) {
    seal_run(command, kProbe);
    seal_require(command, "def run():\n    return {'__pip_packages__': ['probe_pkg']}\n");
    spit(dir() / "task_libs" / command / "probe_pkg.py", "");
  }

  Json step(const std::string& command) {
    return run_script_sync(command, {{"session_id", "s-" + command}}).value;
  }

  // The one spare once it is there, given time to load its bootstrap and to age.
  int spare() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<int> found;
    while ((found = waiting_children()).empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(found.size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    return found.empty() ? -1 : found.front();
  }
};

TEST_F(SpareTest, StepOnASpareSeesWhatAStepStartedOnDemandSees) {
  probe("probe_a");
  probe("probe_b");
  set_spares(0);
  const Json on_demand = step("probe_a");
  EXPECT_TRUE(waiting_children().empty()) << "a spare was started with the setting at 0";
  EXPECT_LT(on_demand["age"].get<double>(), 0.5);
  EXPECT_EQ(on_demand["path"][0], (dir() / "task_libs" / "probe_a").string());
  for (const Json& fd : on_demand["fds"]) EXPECT_LE(fd.get<int>(), 4) << on_demand["fds"];

  set_spares(1);
  step("probe_b");
  const int waiting = spare();
  const Json a = step("probe_a");
  EXPECT_EQ(a["pid"], waiting);
  EXPECT_GE(a["age"].get<double>(), 0.5) << "the step did not run on the spare";
  for (const char* seen : {"cwd", "env", "path", "fds"}) EXPECT_EQ(a[seen], on_demand[seen]);

  // The next step, at once: another process, with its own task library first.
  const Json b = step("probe_b");
  EXPECT_NE(b["pid"], a["pid"]);
  Json rest_b = b["path"], rest_a = a["path"];
  EXPECT_EQ(rest_b[0], (dir() / "task_libs" / "probe_b").string());
  rest_b.erase(0);
  rest_a.erase(0);
  EXPECT_EQ(rest_b, rest_a);
  EXPECT_EQ(b["fds"], on_demand["fds"]);

  // A fresh spare waits again, none of the two steps' processes.
  const int next = spare();
  EXPECT_NE(next, a["pid"].get<int>());
  EXPECT_NE(next, b["pid"].get<int>());
}

TEST_F(SpareTest, SpareKilledFromOutsideIsNotUsedAndIsReaped) {
  probe("probe");
  step("probe");
  const int waiting = spare();
  ASSERT_GT(waiting, 0);
  ASSERT_EQ(::kill(waiting, SIGKILL), 0);
  const fs::path proc = fs::path("/proc") / std::to_string(waiting);
  for (int i = 0; i < 500 && fs::exists(proc) && !is_zombie(waiting); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(!fs::exists(proc) || is_zombie(waiting)) << "the kill did not land";

  const Json r = step("probe");
  EXPECT_NE(r["pid"], waiting);
  EXPECT_LT(r["age"].get<double>(), 0.5);
  EXPECT_FALSE(fs::exists(fs::path("/proc") / std::to_string(waiting))) << "left unreaped";
  EXPECT_GT(spare(), 0);
}

// A pool whose interpreter takes seconds to start, so that its spares are still starting when
// the test's next take comes.
class SparePoolTest : public SpareTest {
 protected:
  static constexpr auto kStart = std::chrono::seconds(3);

  void SetUp() override {
    SpareTest::SetUp();
    const fs::path wrapper = dir() / "slow-python";
    spit(wrapper, "#!/bin/sh\nsleep 3\nexec " + pemrox::testing::python_path() + " \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    config::Settings s = config::settings();
    s.python = wrapper.string();
    config::set_settings(s);
    // The pool at rest, whatever an earlier test in this process left: none held, none extra.
    set_spares(0);
    python::take_child();
  }

  // Waits up to `within` until `count` spares are there, checking that there are never more
  // than `most` meanwhile; gives their ids.
  std::vector<int> until_spares(std::size_t count, std::size_t most,
                                std::chrono::milliseconds within = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + within;
    std::vector<int> found;
    for (;;) {
      found = waiting_children();
      EXPECT_LE(found.size(), most);
      if (found.size() == count || std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(found.size(), count);
    return found;
  }
};

TEST_F(SparePoolTest, StepsComingQuicklyGrowThePoolUpToItsBoundInParallel) {
  set_spares(1, 3);
  python::take_child();  // the first: none there yet; the first spare starts
  until_spares(1, 1);
  // Each take finds the spares still starting: one more each time, the new ones started
  // together (all are there long before the first could have loaded), never beyond the bound.
  const bool parallel = std::thread::hardware_concurrency() >= 4;
  // Started one after another, the next could not be there before the first has loaded (3 s);
  // the margin below that is for a loaded machine.
  const auto within =
      parallel ? std::chrono::milliseconds(kStart) * 5 / 6 : std::chrono::milliseconds(20000);
  python::take_child();
  until_spares(2, 2, within);
  python::take_child();
  until_spares(3, 3, within);
  for (int i = 0; i < 3; ++i) {
    python::take_child();
    until_spares(3, 3, within);
  }
}

TEST_F(SparePoolTest, ASettledPoolHoldsItsReplacementBackAndATakeMeanwhileStillGrowsThePool) {
  using std::chrono::milliseconds;
  set_spares(1, 3);
  python::take_child();
  until_spares(1, 1);
  std::this_thread::sleep_for(kStart + std::chrono::seconds(1));  // loaded: the pool is settled

  // The step that takes the only spare runs first: for a moment its replacement is not started
  // (the check counts only when it came that soon after the take).
  const auto taken_at = std::chrono::steady_clock::now();
  python::Child first = python::take_child();
  std::this_thread::sleep_for(milliseconds(3));
  const std::size_t seen = waiting_children().size();  // the taken one, and any replacement
  if (std::chrono::steady_clock::now() - taken_at < milliseconds(12))
    EXPECT_EQ(seen, 1u) << "the replacement started with the step that took the spare";

  // A take while the replacement is held back finds the pool short: the held one counts as on
  // the way, so the pool grows by one and both start (beside the two taken ones, still alive).
  python::Child second = python::take_child();
  until_spares(4, 4);
}

TEST_F(SparePoolTest, ALowerBoundEndsTheExtras) {
  set_spares(1, 3);
  python::take_child();
  until_spares(1, 1);
  python::take_child();
  until_spares(2, 2);
  python::take_child();
  const std::vector<int> grown = until_spares(3, 3);

  // The take gets the oldest; of the two left the youngest is ended.
  set_spares(1, 1);
  python::take_child();
  const std::vector<int> left = until_spares(1, 3);
  ASSERT_EQ(left.size(), 1u);
  std::vector<int> by_age = grown;
  std::sort(by_age.begin(), by_age.end());  // ids are handed out in rising order
  EXPECT_EQ(left.front(), by_age[1]);
  for (int pid : grown) {
    if (pid == left.front()) continue;
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    for (int i = 0; i < 500 && fs::exists(proc); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(fs::exists(proc)) << pid << " left unreaped";
  }
}

// A spare started before a change of the interpreter setting, the working directory or the
// environment is not handed out: the step sees what the change gives.
struct Change {
  std::string name;
  // Applies the change in `dir`; gives the marker (SPARE_MARKER, null when unset) and the
  // working directory the step must see.
  std::pair<Json, std::string> (*apply)(const fs::path& dir);
};

void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

class SpareChangeTest : public SpareTest, public ::testing::WithParamInterface<Change> {};

TEST_P(SpareChangeTest, SpareStartedBeforeTheChangeIsNotUsed) {
  probe("probe");
  step("probe");
  const int stale = spare();
  const auto [marker, cwd] = GetParam().apply(dir());
  const Json r = step("probe");
  EXPECT_NE(r["pid"], stale);
  EXPECT_EQ(r["marker"], marker);
  EXPECT_EQ(r["cwd"], cwd);
  EXPECT_FALSE(fs::exists(fs::path("/proc") / std::to_string(stale))) << "stale spare left";
  // The next spare fits again and is used.
  const int fresh = spare();
  EXPECT_EQ(step("probe")["pid"], fresh);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, SpareChangeTest,
    ::testing::Values(Change{"interpreter",
                             [](const fs::path& dir) -> std::pair<Json, std::string> {
                               const fs::path wrapper = dir / "python-wrapper";
                               spit(wrapper, "#!/bin/sh\nSPARE_MARKER=wrapper exec " +
                                                 pemrox::testing::python_path() + " \"$@\"\n");
                               fs::permissions(wrapper, fs::perms::owner_all);
                               config::Settings s = config::settings();
                               s.python = wrapper.string();
                               config::set_settings(s);
                               return {"wrapper", dir.string()};
                             }},
                      Change{"working_directory",
                             [](const fs::path& dir) -> std::pair<Json, std::string> {
                               fs::create_directories(dir / "elsewhere");
                               fs::create_directory_symlink(dir / "scripts",
                                                            dir / "elsewhere" / "scripts");
                               fs::create_directory_symlink(dir / "task_libs",
                                                            dir / "elsewhere" / "task_libs");
                               fs::current_path(dir / "elsewhere");
                               return {nullptr, (dir / "elsewhere").string()};
                             }},
                      Change{"environment",
                             [](const fs::path& dir) -> std::pair<Json, std::string> {
                               ::setenv("SPARE_MARKER", "environment", 1);
                               return {"environment", dir.string()};
                             }}),
    [](const ::testing::TestParamInfo<Change>& info) { return info.param.name; });

}  // namespace
}  // namespace pemrox::engine
