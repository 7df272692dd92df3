// Children that no Process owns (what a child orphaned) are reaped without a list of children
// being read; an owned child is left to its owner, and an orphan that ended behind it is reaped
// as soon as the owner reaps its own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/process.hpp"
#include "test_runner_fixture.hpp"

namespace pemrox::platform {
namespace {

namespace fs = std::filesystem;
using pemrox::testing::slurp;

fs::path proc_of(int pid) { return fs::path("/proc") / std::to_string(pid); }

bool is_zombie(int pid) {
  const std::string stat = slurp(proc_of(pid) / "stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.substr(close + 2, 1) == "Z";
}

Process start(std::vector<std::string> argv, int stdout_fd = -1) {
  SpawnOptions options;
  options.argv = std::move(argv);
  options.stdout_fd = stdout_fd;
  return Process(options);
}

// A child that leaves a grandchild behind (ending after a fifth of a second) and ends; gives the
// grandchild's id once it has ended, handed to this process and not reaped yet.
int ended_orphan() {
  FdPair out = make_pipe();
  Process parent = start({"/bin/sh", "-c", "sleep 0.2 >/dev/null & echo $!"}, out.second.get());
  out.second.reset();
  std::string text;
  char buf[64];
  for (long n; (n = read_some(out.first.get(), buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  parent.wait();
  const int pid = std::stoi(text);
  for (int i = 0; i < 500 && !is_zombie(pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(is_zombie(pid)) << "the orphan did not come back to this process";
  return pid;
}

// An owned child that has ended and that its owner has not reaped.
Process ended_owned() {
  Process p = start({"/bin/true"});
  for (int i = 0; i < 500 && !p.ended(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(p.ended());
  return p;
}

class ReapChildren : public ::testing::Test {
 protected:
  // This process becomes the reaper of what its children orphan, as the agent is.
  void SetUp() override { start_process_guard(); }
};

TEST_F(ReapChildren, AnOrphanIsReapedAndAnOwnedChildLeftToItsOwner) {
  const int orphan = ended_orphan();
  Process owned = ended_owned();
  reap_children();
  EXPECT_FALSE(fs::exists(proc_of(orphan))) << "the orphan was not reaped";
  EXPECT_TRUE(is_zombie(owned.pid())) << "an owned child was reaped behind its owner's back";
  owned.wait();
  EXPECT_EQ(owned.exit_status(), 0);
}

TEST_F(ReapChildren, AnOrphanBehindAnOwnedChildIsReapedWithIt) {
  Process owned = ended_owned();  // the older child: the system names it first
  const int orphan = ended_orphan();
  reap_children();
  EXPECT_TRUE(is_zombie(owned.pid()));
  owned.wait();
  EXPECT_EQ(owned.exit_status(), 0);
  EXPECT_FALSE(fs::exists(proc_of(orphan))) << "the orphan was left behind the owned child";
}

}  // namespace
}  // namespace pemrox::platform
