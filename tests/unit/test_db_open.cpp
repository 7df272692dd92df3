// Opening the database file: a file that is not a database is refused as such and left as it
// is, and opening a connection never lets go of what the process's other connections hold.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "db/db.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
namespace db = pemrox::db;
using pemrox::testing::TempDir;

namespace {

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// A database with one table in WAL mode, its WAL kept beside it.
void make_database(const fs::path& p) {
  db::Connection c(p);
  c.exec("CREATE TABLE t (x); INSERT INTO t VALUES (1)");
}

TEST(DatabaseOpen, AFileThatIsNotADatabaseIsRefusedAndLeftAsItIs) {
  std::string random(8192, '\0');
  for (std::size_t i = 0; i < random.size(); ++i)
    random[i] = static_cast<char>((i * 131 + 7) % 251);
  const std::string header("SQLite format 3\0", 16);
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"other bytes", random},
      {"shorter than a header", "SQLite"},
      {"a header and nothing of a database", header + std::string(84, '\xff')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir.path() / "data.db";
    write_bytes(file, c.content);
    try {
      db::Connection open(file);
      open.exec("SELECT count(*) FROM sqlite_master");
      ADD_FAILURE() << "opened";
    } catch (const db::Error& e) {
      EXPECT_TRUE(e.damaged_file()) << e.what();
    }
    EXPECT_EQ(bytes_of(file), c.content);
    EXPECT_FALSE(fs::exists(dir.path() / "data.db-wal"));
  }
}

TEST(DatabaseOpen, OtherBytesBesideTheWalOfAnotherDatabaseAreNotWrittenOver) {
  TempDir dir;
  const fs::path file = dir.path() / "data.db";
  {
    // The WAL outlives its database: a copy of it is put back beside a foreign file.
    make_database(file);
    db::Connection c(file);
    c.exec("INSERT INTO t VALUES (2)");
    fs::copy_file(dir.path() / "data.db-wal", dir.path() / "kept-wal");
  }
  db::close_idle_connections();
  const std::string foreign(4096, 'x');
  write_bytes(file, foreign);
  fs::copy_file(dir.path() / "kept-wal", dir.path() / "data.db-wal",
                fs::copy_options::overwrite_existing);
  ASSERT_GT(fs::file_size(dir.path() / "data.db-wal"), 0u);
  try {
    db::Connection open(file);
    ADD_FAILURE() << "opened";
  } catch (const db::Error& e) {
    EXPECT_TRUE(e.damaged_file()) << e.what();
  }
  EXPECT_EQ(bytes_of(file), foreign);
}

TEST(DatabaseOpen, AnEmptyFileAndADatabaseOpen) {
  TempDir dir;
  const fs::path empty = dir.path() / "empty.db";
  write_bytes(empty, "");
  db::Connection(empty).exec("CREATE TABLE t (x)");
  const fs::path made = dir.path() / "made.db";
  make_database(made);
  db::Connection again(made);
  EXPECT_EQ(again.one("SELECT x FROM t")->at("x"), 1);
}

TEST(DatabaseOpen, OpeningAConnectionKeepsTheLocksOfTheOthers) {
  TempDir dir;
  const fs::path file = dir.path() / "data.db";
  make_database(file);
  db::Connection open(file);  // holds its lock on the file while it is open
  open.exec("INSERT INTO t VALUES (2)");
  db::Connection{file}.exec("SELECT 1");  // another connection opened and closed meanwhile
  const fs::path wal = dir.path() / "data.db-wal";
  ASSERT_TRUE(fs::exists(wal));

  // A connection of another process that closes must not take itself for the file's last one
  // (which would checkpoint and delete the WAL under this process's connection).
  // (Another program: a forked copy of this one would share this process's view of its locks.)
  const std::string reader =
      "import sqlite3, sys\n"
      "c = sqlite3.connect(sys.argv[1])\n"
      "c.execute('SELECT count(*) FROM t').fetchall()\n"
      "c.close()\n";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl("/usr/bin/python3", "python3", "-c", reader.c_str(), file.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(fs::exists(wal)) << "this process's lock on the file was let go";
  EXPECT_EQ(open.one("SELECT count(*) AS n FROM t")->at("n"), 2);
}

}  // namespace
