// The library guard: absolute forms, whole-component containment, new names, protected folders
// (by identity).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "library/guard.hpp"
#include "support.hpp"

namespace fs = std::filesystem;

namespace pemrox::library {
namespace {

// Paths from a caller are judged in steps: absolute_path() makes them absolute and resolves dots
// as text, is_inside() compares whole components with a root, and passes_guard() holds the result
// against storage/ in the working directory unless its second argument waives that. child_path()
// joins a new name to a folder, and its result goes through the same guard. Those tests are tables
// of paths that need not exist. ProtectedFolders goes by what is on disk, so its tests build real
// folders and links and make them the working directory for one test.
struct AbsoluteCase {
  const char* input;
  const char* expected;  // relative expectations are taken against the working directory
};

class AbsolutePathTest : public ::testing::TestWithParam<AbsoluteCase> {};

TEST_P(AbsolutePathTest, ResolvesTextually) {
  const AbsoluteCase& c = GetParam();
  fs::path expected(c.expected);
  if (expected.is_relative()) expected = fs::current_path() / expected;
  // For "." this turns the working directory plus "/." into a path with a trailing separator,
  // whose filename is empty; the next step takes the parent to drop it. The root also has an empty
  // filename but no relative path, so it is left alone.
  expected = expected.lexically_normal();
  if (expected.has_relative_path() && expected.filename().empty())
    expected = expected.parent_path();
  EXPECT_EQ(absolute_path(c.input), expected) << c.input;
}

// "/.." stays at the root, an empty input means the working directory, and "./storage/x/.."
// collapses to storage without x having to exist.
INSTANTIATE_TEST_SUITE_P(Paths, AbsolutePathTest,
                         ::testing::Values(AbsoluteCase{"/a/b/../c", "/a/c"},
                                           AbsoluteCase{"/a/./b/", "/a/b"},
                                           AbsoluteCase{"/a//b", "/a/b"}, AbsoluteCase{"/..", "/"},
                                           AbsoluteCase{"/", "/"},
                                           AbsoluteCase{"storage", "storage"},
                                           AbsoluteCase{"storage/", "storage"},
                                           AbsoluteCase{"./storage/x/..", "storage"},
                                           AbsoluteCase{"", "."}, AbsoluteCase{"../up", "../up"}));

struct InsideCase {
  const char* path;
  const char* root;
  bool inside;
};

class IsInsideTest : public ::testing::TestWithParam<InsideCase> {};

TEST_P(IsInsideTest, ComparesWholeComponents) {
  const InsideCase& c = GetParam();
  EXPECT_EQ(is_inside(c.path, c.root), c.inside) << c.path << " in " << c.root;
}

// A root counts as inside itself, and "/" contains everything. /data/storage2 begins with the text
// of /data/storage but differs in its second component, so it is outside.
INSTANTIATE_TEST_SUITE_P(Components, IsInsideTest,
                         ::testing::Values(InsideCase{"/data/storage", "/data/storage", true},
                                           InsideCase{"/data/storage/a/b", "/data/storage", true},
                                           InsideCase{"/data/storage2", "/data/storage", false},
                                           InsideCase{"/data/storage-old/a", "/data/storage",
                                                      false},
                                           InsideCase{"/data/stor", "/data/storage", false},
                                           InsideCase{"/data", "/data/storage", false},
                                           InsideCase{"/", "/data/storage", false},
                                           InsideCase{"/other/storage", "/data/storage", false},
                                           InsideCase{"/anything/at/all", "/", true}));

// The guard as the endpoints use it: what the caller sends, made absolute, against storage/ in
// the working directory.
struct GuardCase {
  // Becomes the suffix of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  // Owns its text because some rows are built at run time by cwd(); a pointer into that temporary
  // would dangle.
  std::string path;  // relative ones are taken against the working directory
  bool inside;
};

class GuardTest : public ::testing::TestWithParam<GuardCase> {};

TEST_P(GuardTest, RefusesOutsideUnlessDangerous) {
  const GuardCase& c = GetParam();
  const fs::path abs = absolute_path(c.path);
  EXPECT_EQ(passes_guard(abs, false), c.inside) << c.path;
  EXPECT_TRUE(passes_guard(abs, true)) << c.path;
}

// Reads the working directory when the table is built. The tests must later run in that same
// directory, which is why it matters that ProtectedFoldersTest puts it back.
std::string cwd(const char* rest) { return (fs::current_path() / rest).string(); }

// In DeepDotDotOut the three ".." undo a, storage and the working directory itself, so the path
// ends in the parent's etc/passwd and not in /etc/passwd.
INSTANTIATE_TEST_SUITE_P(
    Paths, GuardTest,
    ::testing::Values(GuardCase{"StorageItself", "storage", true},
                      GuardCase{"Child", "storage/a/b.txt", true},
                      GuardCase{"AbsoluteChild", cwd("storage/cache"), true},
                      GuardCase{"DotDotBackInside", "storage/a/../b", true},
                      GuardCase{"Relative", "outside/file.txt", false},
                      GuardCase{"WorkingDirectory", ".", false},
                      GuardCase{"DotDotOut", "storage/../outside", false},
                      GuardCase{"DeepDotDotOut", "storage/a/../../../etc/passwd", false},
                      GuardCase{"Absolute", "/etc/passwd", false},
                      GuardCase{"SiblingPrefix", "storage2/file.txt", false},
                      GuardCase{"AbsoluteSiblingPrefix", cwd("storage-backup"), false}),
    [](const auto& info) { return std::string(info.param.name); });

struct ChildCase {
  const char* name;
  const char* child;
  bool inside;
};

class ChildPathTest : public ::testing::TestWithParam<ChildCase> {};

TEST_P(ChildPathTest, NewNamesPassTheGuardToo) {
  const ChildCase& c = GetParam();
  const fs::path made = child_path(storage_dir() / "docs", c.child);
  EXPECT_EQ(passes_guard(made, false), c.inside) << made;
  EXPECT_TRUE(passes_guard(made, true));
  EXPECT_TRUE(made.is_absolute());
}

// The names are joined to storage/docs. One ".." gives storage/report.txt, still inside; two give
// report.txt beside storage. In a/../../../report.txt the first ".." only undoes a, so it ends in
// the same place.
INSTANTIATE_TEST_SUITE_P(
    Names, ChildPathTest,
    ::testing::Values(ChildCase{"Plain", "report.txt", true},
                      ChildCase{"SeparatorInside", "sub/report.txt", true},
                      ChildCase{"UpOneStaysInside", "../report.txt", true},
                      ChildCase{"DotDotOut", "../../report.txt", false},
                      ChildCase{"SeparatorThenDotDotOut", "a/../../../report.txt", false},
                      ChildCase{"AbsoluteName", "/tmp/report.txt", false},
                      ChildCase{"SiblingPrefix", "../../storage2/report.txt", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChildPath, JoinsAndNormalises) {
  EXPECT_EQ(child_path(storage_dir(), "a/./b"), storage_dir() / "a" / "b");
  EXPECT_EQ(child_path(storage_dir() / "a", ".."), storage_dir());
  // An absolute name replaces the folder instead of being appended, so the result has to be
  // checked like any other path.
  EXPECT_EQ(child_path(storage_dir(), "/etc/x"), fs::path("/etc/x"));
}

// A working directory with the agent's storage folders, made current for one test.
class ProtectedFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    before_ = fs::current_path();
    work_ = dir_.path() / "work";
    // Among the folders are near misses, gmail2, tokens and storage2, whose names merely extend a
    // protected one or its parent.
    for (const char* f : {"storage/cache/session", "storage/downloads", "storage/token/gmail",
                          "storage/token/gmail2", "storage/tokens", "storage2/cache", "beside"})
      fs::create_directories(work_ / f);
    fs::current_path(work_);
  }
  // Runs before the members are destroyed, so the process has left the temporary folder by the
  // time dir_ goes.
  void TearDown() override { fs::current_path(before_); }

  // Whether the entry at `path` (relative to the working directory), itself, is held.
  static bool held(const fs::path& path) {
    // Dots are resolved as text first, so storage/x/../token/gmail is found although x does not
    // exist.
    const fs::path absolute = absolute_path(path);
    // Rooted at "/" without confinement, so that places outside the working directory can be asked
    // about too.
    const platform::RootedDir all(absolute.root_path(), platform::Confinement::none);
    // With LastLink::keep a link in last position is judged itself, not its target, while links
    // earlier in the path are followed: storage/alias is not held, storage/alias/gmail is.
    return ProtectedFolders().holds(all.place(absolute.relative_path(), platform::LastLink::keep));
  }

  testing::TempDir dir_{"pemrox-protected"};
  fs::path before_;
  fs::path work_;
};

TEST_F(ProtectedFoldersTest, TheFourTheFoldersThatHoldThemAndNothingElse) {
  fs::create_directory_symlink(work_ / "storage" / "token", work_ / "storage" / "alias");
  // The last four rows are held only because they contain protected folders: "" is the working
  // directory and ".." the temporary folder around it.
  for (const char* p : {"storage/cache", "storage/downloads", "storage/token",
                        "storage/token/gmail", "storage/cache/", "storage/x/../token/gmail",
                        "./storage/./token", "storage/alias/gmail", "storage", "", "..", "/"})
    EXPECT_TRUE(held(p)) << p;
  // Being held does not pass down: session lies inside the protected cache folder and is still
  // free.
  for (const char* p : {"storage/cache/session", "storage/token/gmail2", "storage/tokens",
                        "storage2/cache", "storage2", "beside", "storage/missing",
                        "storage/alias"})  // a link to a protected folder is only a link
    EXPECT_FALSE(held(p)) << p;
}

TEST_F(ProtectedFoldersTest, FollowsALinkInAProtectedPlace) {
  // The token folder lives elsewhere: the link, its target and the target's parents are held.
  fs::create_directories(dir_.path() / "elsewhere" / "real-token" / "gmail");
  fs::create_directories(dir_.path() / "elsewhere" / "other");
  // The folder has to go first, since a link cannot be created under a name that is taken.
  fs::remove_all(work_ / "storage" / "token");
  fs::create_directory_symlink(dir_.path() / "elsewhere" / "real-token",
                               work_ / "storage" / "token");
  for (const fs::path& p :
       {fs::path("storage/token"), dir_.path() / "elsewhere" / "real-token",
        dir_.path() / "elsewhere" / "real-token" / "gmail", dir_.path() / "elsewhere"})
    EXPECT_TRUE(held(p)) << p;
  // A sibling of the link's target stays free although their common parent is held.
  EXPECT_FALSE(held(dir_.path() / "elsewhere" / "other"));
}

TEST(Utf8Paths, RoundTrip) {
  // The name has a space and characters outside ASCII, so a conversion that went through a
  // narrower encoding would change it.
  const std::string korean = "/data/storage/보고서 2024.txt";
  EXPECT_EQ(utf8_of(path_from_utf8(korean)), korean);
}

}  // namespace
}  // namespace pemrox::library
