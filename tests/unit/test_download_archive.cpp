// The package archive: member paths made safe, package folders, extraction below the root only,
// hostile archives.
#include <gtest/gtest.h>
#include <zip.h>

#include <set>

#include "download/archive.hpp"
#include "test_runner_fixture.hpp"

namespace pemrox::download {
namespace {

// The type bits of a symbolic link in a zip entry's Unix attributes (the format's, on every
// system).
constexpr unsigned kZipSymlinkMode = 0120000;

namespace fs = std::filesystem;
using pemrox::testing::slurp;
using pemrox::testing::spit;

// ---------------------------------------------------------------------------------------------
// Member paths.

struct PathCase {
  std::string name;
  // Passed as a parameter instead of taken from the platform, so both sets of rules are tested on
  // any host.
  bool windows;
  // The expected components, outermost first. An empty list means that the name leaves nothing to
  // write.
  std::vector<std::string> parts;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PathCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const PathCase& c, std::ostream* os) {
  *os << '"' << c.name << '"' << (c.windows ? " (Windows)" : "");
}

class CleanMemberPath : public ::testing::TestWithParam<PathCase> {};

// ".." is dropped, not resolved against the component before it: "a/../../b" gives {"a", "b"}, not
// {"b"}.
TEST_P(CleanMemberPath, KeepsEveryPathBelowTheRoot) {
  EXPECT_EQ(clean_member_path(GetParam().name, GetParam().windows), GetParam().parts);
}

// A leading drive such as "C:" disappears under both sets of rules. Under the Windows rules a
// colon elsewhere, "?" and "*" become "_", so "ab:c" gives "ab_c", and trailing dots and spaces
// are cut. "... " is left with nothing by that cut, so the component vanishes and "... /f" gives
// {"f"}.
INSTANTIATE_TEST_SUITE_P(
    Cases, CleanMemberPath,
    ::testing::Values(
        PathCase{"pkg/run.py.enc", false, {"pkg", "run.py.enc"}}, PathCase{"pkg/", false, {"pkg"}},
        PathCase{"top.txt", false, {"top.txt"}}, PathCase{"../evil.txt", false, {"evil.txt"}},
        PathCase{"../../../../etc/cron.d/x", false, {"etc", "cron.d", "x"}},
        PathCase{"/etc/passwd", false, {"etc", "passwd"}},
        PathCase{"//server/share/f", false, {"server", "share", "f"}},
        PathCase{"a/../../b", false, {"a", "b"}}, PathCase{"./a//b/.", false, {"a", "b"}},
        PathCase{"C:/x/y", false, {"x", "y"}}, PathCase{"c:x", false, {"x"}},
        PathCase{"..", false, {}}, PathCase{"/", false, {}}, PathCase{"", false, {}},
        PathCase{"./../", false, {}},
        // Only "." and ".." are special; other dotted names are names.
        PathCase{"...", false, {"..."}}, PathCase{".hidden/..x", false, {".hidden", "..x"}},
        // A backslash is a name character on POSIX systems and a separator on Windows.
        PathCase{"a\\..\\b", false, {"a\\..\\b"}}, PathCase{"a\\..\\b", true, {"a", "b"}},
        PathCase{"..\\..\\Windows\\evil.dll", true, {"Windows", "evil.dll"}},
        PathCase{"C:\\Users\\x", true, {"Users", "x"}},
        PathCase{"x/ab:c/d?/e*f", true, {"x", "ab_c", "d_", "e_f"}},
        PathCase{"dots.../x ", true, {"dots", "x"}}, PathCase{"... /f", true, {"f"}}));

// ---------------------------------------------------------------------------------------------
// Archives made for the tests.

struct Entry {
  // Stored in the archive exactly as written, which is how names like "../up.txt" reach the code
  // under test.
  std::string name;
  // For a symbolic link this is the target path, since a ZIP keeps a link's target as the member's
  // content. A directory entry ignores it.
  std::string data;
  bool directory = false;
  bool symlink = false;  // stored with the Unix mode of a symbolic link
};

// A ZIP archive of the entries, in order, as bytes.
std::string make_zip(const fs::path& scratch, const std::vector<Entry>& entries) {
  const fs::path file = scratch / "made.zip";
  int error = 0;
  zip_t* z = zip_open(file.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (z == nullptr) throw std::runtime_error("zip_open failed");
  for (const Entry& e : entries) {
    zip_int64_t index;
    if (e.directory) {
      index = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The final 0 leaves the buffer with the caller. libzip reads it only in zip_close, so the
      // entries must stay alive and unchanged until then.
      zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
      index = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    }
    if (index < 0) throw std::runtime_error("cannot add " + e.name + ": " + zip_strerror(z));
    // The Unix mode belongs in the upper 16 bits of the external attributes: 0120000 | 0777 is
    // 0xA1FF, stored as 0xA1FF0000.
    if (e.symlink)
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       (kZipSymlinkMode | 0777u) << 16);
  }
  // The archive is written to disk here, so the file can't be read back any earlier.
  if (zip_close(z) != 0) throw std::runtime_error("zip_close failed");
  std::string bytes = slurp(file);
  // Removed so that a later tree(dir()) does not list the archive among the extracted files.
  fs::remove(file);
  return bytes;
}

// Every file, folder and link below `top`, as generic relative paths.
std::set<std::string> tree(const fs::path& top) {
  std::set<std::string> out;
  // The iterator does not descend into linked folders by default, so a link is listed but what
  // lies behind it is not.
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = fs::relative(it->path(), top).generic_string();
    // Has to come before the folder test, because is_directory() follows links and would report a
    // link to a folder as a folder.
    if (it->is_symlink())
      rel += " -> link";
    else if (it->is_directory())
      rel += "/";
    out.insert(rel);
  }
  return out;
}

class ArchiveTest : public pemrox::testing::DataFolder {
 protected:
  // One level below dir(), so a member that climbs a single step out of the root still lands where
  // tree(dir()) can see it. The folder is not created here; tests that need it beforehand make it
  // themselves.
  fs::path root() const { return dir() / "scripts"; }
  std::string zip(const std::vector<Entry>& entries) { return make_zip(dir(), entries); }
};

TEST_F(ArchiveTest, PackageFoldersInOrderOfFirstAppearance) {
  // "beta" and "alpha" each occur twice but are listed once, at their first position. "top.txt"
  // has no separator and so names no folder.
  PackageArchive archive(zip({{"beta/run.py.enc", "b"},
                              {"alpha/require.py.enc", "a"},
                              {"top.txt", "t"},
                              {"beta/info.py", "i"},
                              {"alpha/", "", true},
                              {"gamma/", "", true},
                              {"/rooted.txt", "r"},
                              {"../", "", true}}));
  // "/rooted.txt" holds a separator, so its first cleaned component counts; "../" cleans to
  // nothing and names no folder.
  EXPECT_EQ(archive.package_folders(),
            (std::vector<std::string>{"beta", "alpha", "gamma", "rooted.txt"}));
}

TEST_F(ArchiveTest, HostilePathsLandBelowTheRoot) {
  // ".." carries data, yet it cleans to no components and is skipped without an error, as is "./".
  // "pkg/../../deep.txt" becomes pkg/deep.txt because the dots are dropped, not followed.
  PackageArchive archive(zip({{"../up.txt", "1"},
                              {"../../../../tmp/far.txt", "2"},
                              {"/abs/root.txt", "3"},
                              {"pkg/../../deep.txt", "4"},
                              {"C:/drive.txt", "5"},
                              {"..", "6"},
                              {"./", "", true},
                              {"pkg/./run.py.enc", "7"}}));
  archive.extract_to(root());
  // Lists the parent of the root, so a file written beside "scripts/" would fail the comparison
  // too. "app.log" is expected there although no member has that name.
  EXPECT_EQ(tree(dir()),
            (std::set<std::string>{"app.log", "scripts/", "scripts/up.txt", "scripts/tmp/",
                                   "scripts/tmp/far.txt", "scripts/abs/", "scripts/abs/root.txt",
                                   "scripts/pkg/", "scripts/pkg/deep.txt", "scripts/drive.txt",
                                   "scripts/pkg/run.py.enc"}));
  EXPECT_EQ(slurp(root() / "tmp" / "far.txt"), "2");
  EXPECT_EQ(slurp(root() / "pkg" / "deep.txt"), "4");
}

TEST_F(ArchiveTest, OverwritesFilesAndKeepsTheRestOfAFolder) {
  spit(root() / "pkg" / "run.py.enc", "old");
  spit(root() / "pkg" / "keep.txt", "kept");
  PackageArchive(zip({{"pkg/run.py.enc", "new"}, {"pkg/sub/x.txt", "x"}})).extract_to(root());
  EXPECT_EQ(slurp(root() / "pkg" / "run.py.enc"), "new");
  EXPECT_EQ(slurp(root() / "pkg" / "keep.txt"), "kept");
  EXPECT_EQ(slurp(root() / "pkg" / "sub" / "x.txt"), "x");
  // No temporary is left beside the replaced file.
  EXPECT_EQ(tree(root() / "pkg"),
            (std::set<std::string>{"run.py.enc", "keep.txt", "sub/", "sub/x.txt"}));
}

TEST_F(ArchiveTest, LinkMembersBecomePlainFiles) {
  PackageArchive(zip({{"pkg/link", "/etc/passwd", false, true}})).extract_to(root());
  const fs::path written = root() / "pkg" / "link";
  // symlink_status looks at the entry itself. A plain is_regular_file(written) would follow a link
  // and also pass for one that points to a regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(written)));
  EXPECT_EQ(slurp(written), "/etc/passwd");
}

TEST_F(ArchiveTest, NeverWritesThroughALinkedFolder) {
  const fs::path outside = dir() / "outside";
  fs::create_directories(outside);
  fs::create_directories(root());
  // The link is already on disk and the member name has no ".." in it, so cleaning the path can't
  // catch this case; extraction has to look at the folders it passes through.
  fs::create_directory_symlink(outside, root() / "linked");
  PackageArchive archive(zip({{"linked/pwn.txt", "x"}}));
  try {
    archive.extract_to(root());
    FAIL() << "extracted through a link";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("symbolic link linked"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(ArchiveTest, ReplacesALinkedFileInsteadOfFollowingIt) {
  const fs::path outside = dir() / "outside.txt";
  spit(outside, "outside");
  fs::create_directories(root());
  fs::create_symlink(outside, root() / "notes.txt");
  PackageArchive(zip({{"notes.txt", "inside"}})).extract_to(root());
  // Writing through the link would have changed this file. The link itself has to give way to a
  // new regular file.
  EXPECT_EQ(slurp(outside), "outside");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root() / "notes.txt")));
  EXPECT_EQ(slurp(root() / "notes.txt"), "inside");
}

TEST_F(ArchiveTest, ConflictingMembersStopTheExtraction) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    const char* message;
  };
  // The order of the members decides the message: in the first case "pkg/a" is already a file when
  // "pkg/a/b" needs it as a folder, in the second the folder exists before the file of that name
  // arrives.
  const std::vector<Case> cases = {
      {"file then folder",
       {{"pkg/a", "file"}, {"pkg/a/b", "x"}},
       "pkg/a exists and is not a folder"},
      {"folder then file", {{"pkg/d/", "", true}, {"pkg/d", "x"}}, "pkg/d is a folder"},
  };
  for (const Case& c : cases) {
    // Members ahead of the conflict may already be on disk, so each case starts without the
    // leftovers of the one before.
    fs::remove_all(root());
    PackageArchive archive(zip(c.entries));
    try {
      archive.extract_to(root());
      // Unlike FAIL(), this does not return from the test, so the remaining cases still run.
      ADD_FAILURE() << c.what << ": extracted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.what << ": " << e.what();
    }
  }
}

TEST_F(ArchiveTest, BytesThatAreNotAZipArchive) {
  // Long enough that cutting the archive in half loses its end, where a ZIP keeps the central
  // directory.
  const std::string valid = zip({{"pkg/run.py.enc", std::string(200, 'r')}});
  for (const std::string& bytes :
       {std::string(), std::string("this is not a zip file"), valid.substr(0, valid.size() / 2),
        std::string("PK\x05\x06", 4)}) {
    // The braces matter: PackageArchive(bytes) as a statement would declare a new variable named
    // bytes instead of opening the archive.
    EXPECT_THROW(PackageArchive{bytes}, NotAZipError) << bytes.size() << " bytes";
  }
}

TEST_F(ArchiveTest, ArchivesOverTheLimitsAreRefusedBeforeAnythingIsWritten) {
  std::vector<Entry> many;
  for (int i = 0; i < 4; ++i) many.push_back({"pkg/f" + std::to_string(i), "x"});
  try {
    // The first limit counts members, the second the unpacked bytes. The constructor itself must
    // throw, as extract_to is never called here.
    PackageArchive archive(zip(many), ArchiveLimits{3, 1000});
    FAIL() << "four members accepted";
  } catch (const NotAZipError&) {
    // This handler stands ahead of the one for std::runtime_error, so that a NotAZipError is told
    // apart from a refusal over the limits.
    FAIL() << "refused as not a ZIP";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the archive holds 4 members, more than the 3 accepted");
  }
  try {
    // Each member fits the limit of 10 alone; only the sum of 6 + 6 = 12 exceeds it, so the limit
    // applies to the whole archive.
    PackageArchive archive(zip({{"a/x", std::string(6, 'x')}, {"a/y", std::string(6, 'y')}}),
                           ArchiveLimits{10, 10});
    FAIL() << "twelve bytes accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the archive unpacks to more than 10 bytes");
  }
  EXPECT_FALSE(fs::exists(root()));
  // At the limits exactly, the archive is taken.
  PackageArchive(zip({{"a/x", std::string(5, 'x')}, {"a/y", std::string(5, 'y')}}),
                 ArchiveLimits{2, 10})
      .extract_to(root());
  // Two members of five bytes meet both limits exactly, 2 and 10, which shows that the limits are
  // inclusive.
  EXPECT_EQ(slurp(root() / "a" / "y"), "yyyyy");
}

}  // namespace
}  // namespace pemrox::download
