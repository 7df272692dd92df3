// The folder-size walk: files at any depth, links never followed, a walk spread over steps that
// adds up to the same figure, and its bounds.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "platform/folder_walk.hpp"
#include "support.hpp"

namespace pemrox::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The parent folders are made first because an ofstream creates none, and the temporary stream is
// closed at the end of the statement, so the bytes are in the file before a walk looks.
void write_file(const fs::path& p, std::size_t bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
}

// With no deadline to reach and a flag that stays false, a single call has to finish the walk.
std::uintmax_t walk_whole(const fs::path& folder) {
  std::atomic<bool> abandon{false};
  FolderSizeWalk walk(folder);
  EXPECT_TRUE(walk.walk_until(Clock::time_point::max(), abandon));
  return walk.total();
}

class FolderWalkTest : public ::testing::Test {
 protected:
  pemrox::testing::TempDir dir;
  fs::path root() const { return dir.path() / "root"; }
};

TEST_F(FolderWalkTest, CountsRegularFilesAtAnyDepthAndFollowsNoLink) {
  write_file(root() / "a.bin", 10);
  write_file(root() / "x" / "b.bin", 200);
  write_file(root() / "x" / "y" / "z" / "c.bin", 3000);
  fs::create_directories(root() / "empty");
  write_file(dir.path() / "outside" / "big.bin", 1'000'000);
  fs::create_directory_symlink(dir.path() / "outside", root() / "to-outside");
  fs::create_symlink(dir.path() / "outside" / "big.bin", root() / "x" / "to-big.bin");
  fs::create_directory_symlink(root(), root() / "x" / "loop");
  // 10 + 200 + 3000 gives 3210, each file owning its own digit, so a missed or doubly counted file
  // shows in the figure. Following `to-outside` or `to-big.bin` would add 1,000,000.
  EXPECT_EQ(walk_whole(root()), 3210u);
}

TEST_F(FolderWalkTest, AFolderThatCannotBeOpenedIsAnEmptyWalk) {
  EXPECT_EQ(walk_whole(dir.path() / "missing"), 0u);
  write_file(root() / "file", 5);
  EXPECT_EQ(walk_whole(root() / "file"), 0u);  // not a folder
  fs::create_directory_symlink(root(), dir.path() / "link");
  EXPECT_EQ(walk_whole(dir.path() / "link"), 5u);  // the start itself may be reached by a link
}

TEST_F(FolderWalkTest, AWalkInStepsGoesOnWhereItStoppedToTheSameFigure) {
  std::uintmax_t expected = 0;
  for (int d = 0; d < 10; ++d)
    for (int f = 0; f < 50; ++f) {
      write_file(root() / ("d" + std::to_string(d)) / ("f" + std::to_string(f)), d + f);
      expected += d + f;
    }
  std::atomic<bool> abandon{false};
  FolderSizeWalk walk(root());
  int steps = 0;
  // The deadline has passed before each call, so a call must still get some work done; a walk that
  // made no progress would run into the bound of 1000 steps.
  while (!walk.walk_until(Clock::now() - std::chrono::seconds(1), abandon)) {  // past deadline
    ++steps;
    ASSERT_LT(steps, 1000);
    EXPECT_LE(walk.total(), expected);
  }
  EXPECT_GT(steps, 3);  // the deadline stopped it more than once
  EXPECT_EQ(walk.total(), expected);

  FolderSizeWalk abandoned(root());
  // The flag is raised before the first call, which then reports an unfinished walk. Once it is
  // lowered, the same object goes on to the full figure, so abandoning loses nothing and counts
  // nothing twice.
  abandon = true;
  EXPECT_FALSE(abandoned.walk_until(Clock::time_point::max(), abandon));
  EXPECT_LT(abandoned.total(), expected);
  abandon = false;
  EXPECT_TRUE(abandoned.walk_until(Clock::time_point::max(), abandon));
  EXPECT_EQ(abandoned.total(), expected);
}

TEST_F(FolderWalkTest, EntriesRemovedBetweenStepsAreSkipped) {
  for (int d = 0; d < 4; ++d)
    for (int f = 0; f < 100; ++f)
      write_file(root() / ("d" + std::to_string(d)) / ("f" + std::to_string(f)), 1);
  std::atomic<bool> abandon{false};
  FolderSizeWalk walk(root());
  ASSERT_FALSE(walk.walk_until(Clock::now(), abandon));
  for (int d = 0; d < 4; ++d) fs::remove_all(root() / ("d" + std::to_string(d)));
  EXPECT_TRUE(walk.walk_until(Clock::time_point::max(), abandon));
  // How many files were counted before the removal depends on where the first step stopped, so
  // only the upper bound is fixed: 4 folders of 100 one-byte files.
  EXPECT_LE(walk.total(), 400u);
}

TEST_F(FolderWalkTest, FoldersBelowTheDepthBoundAreNotEntered) {
  fs::path deep = root();
  // The chain goes two levels past the bound. Levels 1 to kMaxDepth give one byte each and the
  // last two give none, so the total equals kMaxDepth.
  for (int level = 1; level <= FolderSizeWalk::kMaxDepth + 2; ++level) {
    deep /= "d";
    write_file(deep / "f", 1);  // one byte at every level
  }
  EXPECT_EQ(walk_whole(root()), static_cast<std::uintmax_t>(FolderSizeWalk::kMaxDepth));
}

}  // namespace
}  // namespace pemrox::platform
