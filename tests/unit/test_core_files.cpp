// Whole-file reads and atomic replacement.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/text.hpp"

namespace fs = std::filesystem;

namespace pemrox::core {
namespace {

// Every test works in a new folder of its own, so entries() can be compared with the complete
// expected listing, and a temporary left behind by a write shows up as an extra name.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pemrox-core-files-" + new_uuid4());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The error_code form keeps a failed clean-up from throwing.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Sorted because directory_iterator gives its entries in no specified order.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The mask drops the file type bits, so the result compares directly with values such as 0600.
  // If stat fails, the zeroed struct yields 0.
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  fs::path dir_;
};

TEST_F(FilesTest, ReadFileReturnsBinaryContent) {
  // The explicit length 6 keeps the bytes after the embedded NUL, which a plain C string would
  // lose. The long tail brings the file to 200006 bytes, more than a small read buffer holds.
  const std::string bytes = std::string("a\0b\r\n\xff", 6) + std::string(200000, 'x');
  {
    std::ofstream out(dir_ / "blob", std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  EXPECT_EQ(read_file(dir_ / "blob"), bytes);
  { std::ofstream out(dir_ / "empty", std::ios::binary); }
  EXPECT_EQ(read_file(dir_ / "empty"), "");
}

TEST_F(FilesTest, ReadFileMissingThrowsWithPath) {
  const fs::path missing = dir_ / "no-such-file";
  try {
    read_file(missing);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(missing.string()), std::string::npos) << e.what();
  }
}

// On POSIX a folder can often be opened for reading and only the read itself fails, so that second
// failure has to be reported too.
TEST_F(FilesTest, ReadFileOnFolderThrows) { EXPECT_THROW(read_file(dir_), std::runtime_error); }

TEST_F(FilesTest, AtomicWriteCreatesAndReplaces) {
  const fs::path target = dir_ / "state.json";
  write_file_atomic(target, "first", false);
  EXPECT_EQ(read_file(target), "first");
  // 21 is 6 for "second", 1 for the NUL and 14 for the rest.
  const std::string second = std::string("second\0longer content", 21);
  write_file_atomic(target, second, false);
  EXPECT_EQ(read_file(target), second);
  write_file_atomic(target, "", false);
  EXPECT_EQ(read_file(target), "");
  EXPECT_EQ(entries(), std::vector<std::string>{"state.json"});  // no temporaries left
}

TEST_F(FilesTest, AtomicWriteModes) {
  // The umask belongs to the whole process. Fixing it at 022 makes the shared file's mode
  // predictable, 0666 without 022 being 0644, and it is put back below.
  const mode_t old_mask = ::umask(022);
  const fs::path secret = dir_ / "secret";
  const fs::path shared = dir_ / "shared";
  write_file_atomic(secret, "k", true);
  write_file_atomic(shared, "s", false);
  EXPECT_EQ(mode_of(secret), 0600u);
  EXPECT_EQ(mode_of(shared), 0644u);
  // Replacing a world-readable file with an owner-only one narrows the mode.
  write_file_atomic(shared, "s2", true);
  EXPECT_EQ(mode_of(shared), 0600u);
  // A restrictive umask still leaves owner-only files readable and writable by the owner.
  ::umask(0277);
  write_file_atomic(secret, "k2", true);
  ::umask(old_mask);
  // Under umask 0277 a file created with 0600 would end up as 0400, so a mode given only at
  // creation would not pass here.
  EXPECT_EQ(mode_of(secret), 0600u);
  EXPECT_EQ(read_file(secret), "k2");
  EXPECT_EQ(entries(), (std::vector<std::string>{"secret", "shared"}));
}

TEST_F(FilesTest, AtomicWriteMissingFolderThrowsAndLeavesNothing) {
  const fs::path target = dir_ / "missing" / "file";
  // The writer must not create the missing parent folder.
  EXPECT_THROW(write_file_atomic(target, "x", true), std::runtime_error);
  EXPECT_FALSE(fs::exists(target.parent_path()));
  EXPECT_TRUE(entries().empty());
}

TEST_F(FilesTest, AtomicWriteFailedRenameLeavesTargetAndNoTemporary) {
  // A folder in the target's place makes the final rename fail after the temporary was written.
  const fs::path target = dir_ / "occupied";
  // The child makes the folder non-empty, and its survival shows that nothing was cleared to make
  // room.
  fs::create_directories(target / "child");
  EXPECT_THROW(write_file_atomic(target, "new", false), std::runtime_error);
  EXPECT_TRUE(fs::is_directory(target / "child"));
  EXPECT_EQ(entries(), std::vector<std::string>{"occupied"});
}

TEST_F(FilesTest, AtomicWriteFailedWriteKeepsOldContent) {
  // A file size limit makes the write of the temporary fail halfway (EFBIG).
  const fs::path kept = dir_ / "kept";
  write_file_atomic(kept, "old content", true);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  // Only the soft limit is lowered, since an unprivileged process may raise that again up to the
  // hard limit. The 4096 bytes written below exceed it.
  small.rlim_cur = 1024;
  // By default SIGXFSZ ends the process; ignored, it lets the write return an error that the code
  // under test can handle.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  EXPECT_THROW(write_file_atomic(kept, std::string(4096, 'n'), true), std::runtime_error);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(read_file(kept), "old content");
  EXPECT_EQ(entries(), std::vector<std::string>{"kept"});
}

TEST_F(FilesTest, AtomicWriteUnwritableFolderKeepsOldContent) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  const fs::path kept = dir_ / "kept";
  write_file_atomic(kept, "old content", false);
  // Read and execute still allow listing the folder and opening its files, but no temporary can be
  // created in it. Full rights come back before the checks, so TearDown can delete the folder.
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_THROW(write_file_atomic(kept, "new content", false), std::runtime_error);
  fs::permissions(dir_, fs::perms::owner_all);
  EXPECT_EQ(read_file(kept), "old content");
  EXPECT_EQ(entries(), std::vector<std::string>{"kept"});
}

}  // namespace
}  // namespace pemrox::core
