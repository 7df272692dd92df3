// The rooted folder: names resolved below a root in one step (the system's resolution and the
// component walk alike), links inside followed, every way out refused, and the uses that go
// through descriptors (folders made, renamed and removed, a file replaced, a folder kept out).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/rooted_dir.hpp"
#include "support.hpp"

namespace fs = std::filesystem;

namespace pemrox::platform {
namespace {

// Makes the missing parent folders, then writes through a temporary stream that is closed when the
// statement ends, so the text can be read back at once.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Reads through the standard library rather than a RootedDir, so the checks don't depend on the
// code under test. A file that cannot be opened reads as an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A root with links of every kind, and a secret beside it.
class RootedTree {
 public:
  RootedTree() : root_(dir_.path() / "root"), outside_(dir_.path() / "outside") {
    write(root_ / "a" / "file.txt", "inside");
    write(root_ / "a" / "b" / "deep.txt", "deep");
    write(outside_ / "secret.txt", "SECRET");
    // A relative target is resolved from the folder that holds the link, not from the working
    // directory: "a" here means root/a, and "../a/b" inside root/a means root/a/b.
    fs::create_directory_symlink("a", root_ / "in-relative");
    fs::create_directory_symlink(root_ / "a", root_ / "in-absolute");
    fs::create_directory_symlink("../a/b", root_ / "a" / "up-and-in");
    fs::create_symlink("a/file.txt", root_ / "file-link");
    fs::create_symlink("in-relative/b/deep.txt", root_ / "link-through-link");
    fs::create_directory_symlink("../outside", root_ / "out-relative");
    fs::create_directory_symlink(outside_, root_ / "out-absolute");
    // From root/a the first ".." reaches the root and the second its parent, where `outside` lies,
    // so this link leaves by one level.
    fs::create_symlink("../../outside/secret.txt", root_ / "a" / "escape");
    // On Linux /proc/self/root is a link the kernel resolves itself to the process's root folder,
    // so a resolver cannot treat it as a plain text target. The absolute path of the outside
    // folder follows it.
    fs::create_symlink("/proc/self/root" + outside_.string() + "/secret.txt",
                       root_ / "through-proc");
    // Each of the two links names the other, so following either one never arrives at a file. A
    // link can be made before its target exists, which lets the first name the second.
    fs::create_symlink("loop-2", root_ / "loop-1");
    fs::create_symlink("loop-1", root_ / "loop-2");
    fs::create_symlink("gone", root_ / "dangling");
  }
  const fs::path& root() const { return root_; }
  const fs::path& outside() const { return outside_; }

 private:
  // Must stay declared before `root_` and `outside_`: members are initialized in declaration
  // order, and both paths are built from this folder's path.
  testing::TempDir dir_{"pemrox-rooted"};
  fs::path root_;
  fs::path outside_;
};

// What a name must lead to: `content` opens and reads as given, `leaves` throws LeavesRoot,
// `missing` has a status of that kind but throws on opening, and `error` fails with the code for
// too many links without counting as a way out.
enum class Expect { content, leaves, missing, error };

struct ResolveCase {
  const char* name;
  std::string below;  // "@" at the start stands for the outside folder's absolute path
  Expect expect;
  // Compared only for Expect::content; the other cases leave it empty.
  const char* content = "";
};

// Where ".." follows a link, it climbs from the link's target: in
// "in-relative/../../outside/secret.txt" the link gives root/a, the first ".." the root, and the
// second leaves it. A file used as a folder, as in "a/file.txt/more", counts as missing rather
// than as an error.
const ResolveCase kResolveCases[] = {
    {"Plain", "a/file.txt", Expect::content, "inside"},
    {"RelativeLinkInside", "in-relative/file.txt", Expect::content, "inside"},
    {"AbsoluteLinkInside", "in-absolute/file.txt", Expect::content, "inside"},
    {"LinkWithDotDotStayingInside", "a/up-and-in/deep.txt", Expect::content, "deep"},
    {"LinkInTheLastPlace", "file-link", Expect::content, "inside"},
    {"LinkThroughALink", "link-through-link", Expect::content, "deep"},
    {"DotDotStayingInside", "a/b/../file.txt", Expect::content, "inside"},
    {"RelativeLinkOut", "out-relative/secret.txt", Expect::leaves},
    {"AbsoluteLinkOut", "out-absolute/secret.txt", Expect::leaves},
    {"LinkOutInTheLastPlace", "a/escape", Expect::leaves},
    {"MagicLinkOut", "through-proc", Expect::leaves},
    {"DotDotOut", "../outside/secret.txt", Expect::leaves},
    {"DotDotOutAfterAFolder", "a/../../outside/secret.txt", Expect::leaves},
    {"DotDotThroughALinkOut", "in-relative/../../outside/secret.txt", Expect::leaves},
    {"Absolute", "@/secret.txt", Expect::leaves},
    {"LinkLoop", "loop-1", Expect::error},
    {"Missing", "a/none.txt", Expect::missing},
    {"MissingFolderOnTheWay", "none/file.txt", Expect::missing},
    {"DanglingLink", "dangling", Expect::missing},
    {"FileOnTheWay", "a/file.txt/more", Expect::missing},
};

struct Way {
  const char* name;
  Resolver resolver;
};
// Both resolvers run through the same tests, so a difference in their answers fails under the name
// of the one that differs.
const Way kWays[] = {{"System", Resolver::system}, {"ComponentWalk", Resolver::component_walk}};

// Pairs each way with each case, 2 by 20. The fixture is built anew for every test, so each one
// starts from an unchanged tree.
class ResolveTest : public ::testing::TestWithParam<std::tuple<Way, ResolveCase>> {
 protected:
  RootedTree tree_;
};

TEST_P(ResolveTest, FollowsLinksInsideAndRefusesEveryWayOut) {
  const auto& [way, c] = GetParam();
  const RootedDir area(tree_.root(), Confinement::below_root, way.resolver);
  const fs::path below = c.below.rfind('@', 0) == 0
                             ? fs::path(tree_.outside().string() + c.below.substr(1))
                             : fs::path(c.below);
  switch (c.expect) {
    case Expect::content:
      EXPECT_EQ(read_all(area.open_file(below), 1 << 20, below), c.content);
      EXPECT_EQ(area.status(below).kind, EntryKind::file);
      break;
    case Expect::leaves:
      // Opening, looking and finding a place are separate ways into the area, so each must refuse
      // the name on its own.
      EXPECT_THROW(area.open_file(below), LeavesRoot);
      EXPECT_THROW(area.status(below), LeavesRoot);
      EXPECT_THROW(area.place(below, LastLink::follow), LeavesRoot);
      break;
    case Expect::missing:
      EXPECT_EQ(area.status(below).kind, EntryKind::missing);
      EXPECT_THROW(area.open_file(below), fs::filesystem_error);
      break;
    case Expect::error:
      // Written out instead of using EXPECT_THROW because the error code matters too. LeavesRoot
      // is caught first, so a loop taken for an escape fails the test instead of being checked as
      // an ordinary file system error.
      try {
        area.open_file(below);
        ADD_FAILURE() << "opened";
      } catch (const LeavesRoot&) {
        ADD_FAILURE() << "a loop inside is no way out";
      } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::too_many_symbolic_link_levels);
      }
      break;
  }
  EXPECT_EQ(read(tree_.outside() / "secret.txt"), "SECRET");
}

INSTANTIATE_TEST_SUITE_P(Names, ResolveTest,
                         ::testing::Combine(::testing::ValuesIn(kWays),
                                            ::testing::ValuesIn(kResolveCases)),
                         [](const auto& info) {
                           // Gives names such as System_Plain. GoogleTest needs them unique and
                           // made of letters, digits and underscores, so new entries in either
                           // table must keep to that.
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

// The walk itself, called on an area whose resolver is the system's: what the system answers in
// one step, the walk finds the same way.
TEST(ComponentWalk, GivesTheSamePlaceAsTheSystem) {
  RootedTree tree;
  const RootedDir area(tree.root());
  for (const char* below : {"a/file.txt", "in-absolute/file.txt", "a/up-and-in/deep.txt",
                            "file-link", "link-through-link"}) {
    const Place walked = area.walk(below, LastLink::follow);
    const Place system = area.place(below, LastLink::follow);
    EXPECT_EQ(walked.name, system.name) << below;
    // The folders are compared by identity, since equal names could lie in different folders:
    // "link-through-link" must end as deep.txt in root/a/b both ways.
    EXPECT_EQ(status_of(walked.folder).identity, status_of(system.folder).identity) << below;
  }
  const Place kept = area.walk("file-link", LastLink::keep);
  EXPECT_EQ(kept.name, "file-link");
  // With the last link kept, the place is the link's own folder, here the root, and not root/a
  // where its target lies.
  EXPECT_EQ(status_of(kept.folder).identity, area.status("").identity);
  EXPECT_THROW(area.walk("out-relative/secret.txt", LastLink::follow), LeavesRoot);
  EXPECT_THROW(area.walk("a/escape", LastLink::follow), LeavesRoot);
  // Kept in the last place, a link that leads out is the entry itself: nothing is followed.
  EXPECT_EQ(area.walk("a/escape", LastLink::keep).name, "escape");
  EXPECT_THROW(area.walk("..", LastLink::follow), LeavesRoot);
  EXPECT_THROW(area.walk(tree.outside() / "secret.txt", LastLink::follow), LeavesRoot);
}

class RootedUseTest : public ::testing::TestWithParam<Way> {
 protected:
  // Builds a new RootedDir at each call, so nothing set on one, such as an exclusion, carries over
  // to the next.
  RootedDir area() const {
    return RootedDir(tree_.root(), Confinement::below_root, GetParam().resolver);
  }
  RootedTree tree_;
};

TEST_P(RootedUseTest, ListsEntriesAsTheyAre) {
  std::set<std::string> links, folders;
  area().open_folder("").for_each([&](const FolderEntry& e) {
    // The listing gives a link's own kind: `in-relative` leads to a folder but must not turn up
    // among the folders, which leaves "a" alone there. Asking for its status follows the link
    // unless told to keep it.
    if (e.status.kind == EntryKind::link) links.insert(e.name);
    if (e.status.kind == EntryKind::folder) folders.insert(e.name);
  });
  EXPECT_EQ(folders, std::set<std::string>{"a"});
  EXPECT_TRUE(links.count("out-absolute") && links.count("in-relative"));
  EXPECT_EQ(area().status("in-relative").kind, EntryKind::folder);
  EXPECT_EQ(area().status("in-relative", LastLink::keep).kind, EntryKind::link);
  EXPECT_THROW(area().open_folder("out-relative"), LeavesRoot);
}

TEST_P(RootedUseTest, MakesFoldersThroughLinksInsideOnly) {
  // Two levels are missing here, and both are made behind the link, in root/a. The result tells
  // whether the folder was made, so the same call again gives false instead of throwing.
  EXPECT_TRUE(area().make_folders("in-relative/new/deeper"));
  EXPECT_TRUE(fs::is_directory(tree_.root() / "a" / "new" / "deeper"));
  EXPECT_FALSE(area().make_folders("in-relative/new/deeper"));  // taken
  EXPECT_FALSE(area().make_folders("dangling"));                // a dangling link holds it
  EXPECT_THROW(area().make_folders("out-relative/made"), LeavesRoot);
  EXPECT_THROW(area().make_folders("../made"), LeavesRoot);
  // A refusal must come before anything is made; a folder left at either spot would mean the
  // exception was thrown too late.
  EXPECT_FALSE(fs::exists(tree_.outside() / "made"));
  EXPECT_FALSE(fs::exists(tree_.root().parent_path() / "made"));
}

TEST_P(RootedUseTest, RenamesWithoutReplacingAndNeverOutside) {
  write(tree_.root() / "a" / "other.txt", "other");
  try {
    area().rename_no_replace("a/file.txt", "a/other.txt");
    ADD_FAILURE() << "renamed over a taken name";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::file_exists);
  }
  // The taken name must also keep its content, as an error reported after the replacement would
  // still have lost the file.
  EXPECT_EQ(read(tree_.root() / "a" / "other.txt"), "other");
  area().rename_no_replace("in-relative/file.txt", "a/b/moved.txt");
  EXPECT_EQ(read(tree_.root() / "a" / "b" / "moved.txt"), "inside");
  // Both ends of a rename are confined: here the new name leads out, and in the next call the old
  // one does.
  EXPECT_THROW(area().rename_no_replace("a/b/moved.txt", "out-relative/stolen.txt"), LeavesRoot);
  EXPECT_THROW(area().rename_no_replace("out-relative/secret.txt", "a/got.txt"), LeavesRoot);
  EXPECT_EQ(read(tree_.outside() / "secret.txt"), "SECRET");
  EXPECT_FALSE(fs::exists(tree_.outside() / "stolen.txt"));
  // A link is renamed itself, not what it points to.
  area().rename_no_replace("out-absolute", "renamed-link");
  EXPECT_TRUE(fs::is_symlink(tree_.root() / "renamed-link"));
  EXPECT_TRUE(fs::exists(tree_.outside() / "secret.txt"));
}

TEST_P(RootedUseTest, RemovesTreesWithoutFollowingTheLinksInside) {
  write(tree_.root() / "doomed" / "x" / "y.txt", "y");
  // One link lies deep in the tree and points to a folder, the other lies at its top and points to
  // a file. A removal that followed either would take secret.txt with it.
  fs::create_directory_symlink(tree_.outside(), tree_.root() / "doomed" / "x" / "to-outside");
  fs::create_symlink(tree_.outside() / "secret.txt", tree_.root() / "doomed" / "secret-link");
  area().remove_all("doomed");
  EXPECT_FALSE(fs::exists(tree_.root() / "doomed"));
  EXPECT_EQ(read(tree_.outside() / "secret.txt"), "SECRET");
  // A linked folder loses its link only.
  area().remove_all("out-absolute");
  // symlink_status looks at the link itself; a plain fs::exists follows it and would also say
  // false for a link left behind without its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree_.root() / "out-absolute")));
  EXPECT_TRUE(fs::exists(tree_.outside() / "secret.txt"));
  area().remove("file-link");
  EXPECT_TRUE(fs::exists(tree_.root() / "a" / "file.txt"));
  EXPECT_THROW(area().remove("out-relative/secret.txt"), LeavesRoot);
  EXPECT_THROW(area().remove_all("out-relative/secret.txt"), LeavesRoot);
  EXPECT_EQ(read(tree_.outside() / "secret.txt"), "SECRET");
}

TEST_P(RootedUseTest, ReplacesAFileInTheFolderItFound) {
  {
    // Each replacement has its own block, so it is destroyed before the next begins and before the
    // folder is searched for leftovers.
    ReplacementFile file(area().place("in-relative/file.txt", LastLink::follow),
                         FileAccess::kKeepExisting, "tmp");
    file.write("replaced");
    file.commit();
  }
  EXPECT_EQ(read(tree_.root() / "a" / "file.txt"), "replaced");
  {
    // Followed in the last place, the link's target is replaced and the link stays.
    ReplacementFile file(area().place("file-link", LastLink::follow));
    file.write("via link");
    file.commit();
  }
  EXPECT_TRUE(fs::is_symlink(tree_.root() / "file-link"));
  EXPECT_EQ(read(tree_.root() / "a" / "file.txt"), "via link");
  EXPECT_THROW(ReplacementFile(area().place("out-relative/secret.txt", LastLink::follow)),
               LeavesRoot);
  EXPECT_EQ(read(tree_.outside() / "secret.txt"), "SECRET");
  std::vector<std::string> left;
  // Both places lead to root/a/file.txt, the second by way of `file-link`, so root/a is where a
  // temporary file left behind is looked for.
  for (const auto& e : fs::directory_iterator(tree_.root() / "a"))
    if (e.path().filename().string().find(".tmp.") != std::string::npos ||
        e.path().filename().string().find(".upload.") != std::string::npos)
      left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty());
}

TEST_P(RootedUseTest, KeepsAnExcludedFolderOutHoweverItIsReached) {
  write(tree_.root() / "token" / "gmail" / "t.json", "TOKEN");
  fs::create_directory_symlink(tree_.root() / "token", tree_.root() / "a" / "tok");
  fs::create_symlink("../token/gmail/t.json", tree_.root() / "a" / "t-link");
  // A named object is needed, because the exclusion belongs to this RootedDir and another call of
  // area() would not have it.
  RootedDir kept = area();
  kept.exclude("token");
  for (const char* below :
       {"token", "token/gmail/t.json", "a/tok/gmail/t.json", "a/t-link", "a/../token/gmail"}) {
    // An excluded folder answers like a way out of the root, not like a missing name, whether it
    // is reached directly, by a linked folder, by a linked file or by "..".
    EXPECT_THROW(kept.status(below), LeavesRoot) << below;
    EXPECT_THROW(kept.place(below, LastLink::follow), LeavesRoot) << below;
  }
  EXPECT_THROW(kept.open_folder("a/tok"), LeavesRoot);
  EXPECT_THROW(kept.open_file("a/t-link"), LeavesRoot);
  EXPECT_EQ(read_all(kept.open_file("a/file.txt"), 100, "a/file.txt"), "inside");
  EXPECT_EQ(kept.status("a/tok", LastLink::keep).kind, EntryKind::link);  // the link itself
}

TEST_P(RootedUseTest, UsesThePlaceItWasGiven) {
  // The place names a folder and its name there: what was looked at through it is what the
  // rename and the removal act on, even when the name is spelled through a link.
  const Place from = area().place("in-relative/b", LastLink::keep);
  EXPECT_EQ(status_of(from).kind, EntryKind::folder);
  EXPECT_EQ(status_of(from).identity, area().status("a/b").identity);
  // The RootedDir that gave `from` was a temporary and is gone by now, so a Place has to stay
  // usable by itself and be accepted by another RootedDir on the same root.
  area().rename_no_replace(from, area().place("moved", LastLink::keep));
  EXPECT_EQ(read(tree_.root() / "moved" / "deep.txt"), "deep");
  EXPECT_EQ(status_of(area().place("a/b", LastLink::keep)).kind, EntryKind::missing);
  const Place link = area().place("in-relative", LastLink::keep);
  EXPECT_EQ(status_of(link).kind, EntryKind::link);
  area().remove_all(link);
  // The link was kept in the last place, so removing the whole tree at that place takes the link
  // away and leaves root/a, its target.
  EXPECT_TRUE(fs::is_directory(tree_.root() / "a"));
  area().remove_all(area().place("moved", LastLink::keep));
  EXPECT_FALSE(fs::exists(tree_.root() / "moved"));
}

INSTANTIATE_TEST_SUITE_P(Ways, RootedUseTest, ::testing::ValuesIn(kWays),
                         [](const auto& info) { return std::string(info.param.name); });

// Without confinement names resolve as the system resolves them: links anywhere, ".." above.
TEST(Unconfined, ResolvesAsTheSystemDoes) {
  RootedTree tree;
  for (const Way& way : kWays) {
    // The area starts at the file system's root, so the names below are the tree's path without
    // its leading slash. Links and ".." that the confined tests refuse must open here with both
    // resolvers.
    const RootedDir all(tree.root().root_path(), Confinement::none, way.resolver);
    const fs::path root_below = tree.root().relative_path();
    EXPECT_EQ(read_all(all.open_file(root_below / "out-absolute" / "secret.txt"), 100, ""),
              "SECRET");
    EXPECT_EQ(read_all(all.open_file(root_below / "a" / "escape"), 100, ""), "SECRET");
    EXPECT_EQ(read_all(all.open_file(root_below / "../outside/secret.txt"), 100, ""), "SECRET");
    // Climbing past the top stays there, and since no entry is left to name, the place's name is
    // empty.
    EXPECT_EQ(all.walk("../../..", LastLink::follow).name, "");  // above "/" is "/"
  }
}

// A folder's lineage is the chain of its parents as they are, however the folder was reached.
TEST(Lineage, ClimbsFromTheFolderToTheFileSystemsRoot) {
  RootedTree tree;
  const RootedDir area(tree.root());
  // Opens the folder as its own root and takes its identity, so the lineage is compared by what
  // the folders are and not by how their paths are spelled.
  const auto id = [](const fs::path& p) {
    return status_of(RootedDir(p).open_folder("").descriptor()).identity;
  };
  const Folder via_link = area.open_folder("in-relative/b");
  // The chain starts with the folder itself. It was reached through `in-relative`, yet the parent
  // of b is root/a, so the link has no part in the chain.
  const std::vector<FileIdentity> ids = lineage(via_link.descriptor(), via_link.shown());
  const std::vector<fs::path> expected = {tree.root() / "a" / "b", tree.root() / "a", tree.root(),
                                          tree.root().parent_path()};
  // The chain has to go on above the four folders listed. As an ASSERT it also keeps the loop
  // below from reading past the end of `ids`.
  ASSERT_GT(ids.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(ids[i], id(expected[i])) << i;
  EXPECT_EQ(ids.back(), id("/"));
  EXPECT_EQ(std::count(ids.begin(), ids.end(), id(tree.outside())), 0);
  const Folder top = RootedDir("/").open_folder("");
  // The root folder is its own parent, so the climb must stop there and give one entry, not repeat
  // it.
  EXPECT_EQ(lineage(top.descriptor(), "/"), std::vector<FileIdentity>{id("/")});
}

}  // namespace
}  // namespace pemrox::platform
