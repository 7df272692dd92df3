// Open connections: what each one keeps in memory has a bound, however much of the file it reads.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "db/db.hpp"
#include "support.hpp"

namespace db = pemrox::db;

namespace {

using Connections = pemrox::testing::TempDatabaseTest;

// A table of `bytes` in rows of 3 KiB, written through a connection that is closed afterwards.
void fill(const std::filesystem::path& file, std::size_t bytes) {
  db::Connection c(file);
  c.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, body BLOB)");
  db::Transaction t(c);
  for (std::size_t i = 0; i < bytes / 3072; ++i)
    c.run("INSERT INTO t (body) VALUES (zeroblob(3072))");
  t.commit();
}

TEST_F(Connections, APageCacheStaysWithinItsBoundOverATableManyTimesLarger) {
  struct Case {
    const char* read;
    int times;
  };
  const std::filesystem::path file = dir() / "big.db";
  fill(file, 8 * db::kPageCacheBytes);
  for (const Case c :
       {Case{"SELECT sum(length(body)) FROM t", 1}, Case{"SELECT sum(length(body)) FROM t", 5},
        Case{"SELECT count(*) FROM t WHERE body = zeroblob(3072)", 3},
        Case{"SELECT id FROM t ORDER BY id DESC", 2}}) {
    SCOPED_TRACE(testing::Message() << c.read << " x" << c.times);
    const sqlite3_int64 before = sqlite3_memory_used();
    db::Connection conn(file);  // not the pooled file: opened here with the same settings
    const sqlite3_int64 opened = sqlite3_memory_used();
    for (int i = 0; i < c.times; ++i) {
      db::Statement st = conn.prepare(c.read);
      while (st.step()) {
      }
    }
    const sqlite3_int64 grown = sqlite3_memory_used() - opened;
    // The page cache's own bookkeeping and the schema come on top of the pages themselves.
    EXPECT_LE(grown, static_cast<sqlite3_int64>(db::kPageCacheBytes + db::kPageCacheBytes / 4));
    EXPECT_GT(opened, before);  // the measure sees this connection at all
  }
}

TEST_F(Connections, ThePooledConnectionsHaveTheSameBound) {
  {
    db::Connection c;
    c.exec("CREATE TABLE big (id INTEGER PRIMARY KEY, body BLOB)");
    db::Transaction t(c);
    for (std::size_t i = 0; i < 8 * db::kPageCacheBytes / 3072; ++i)
      c.run("INSERT INTO big (body) VALUES (zeroblob(3072))");
    t.commit();
  }
  db::close_idle_connections();
  const sqlite3_int64 before = sqlite3_memory_used();
  for (int i = 0; i < 3; ++i) {
    db::Connection c;  // the same pooled connection each time
    db::Statement st = c.prepare("SELECT sum(length(body)) FROM big");
    while (st.step()) {
    }
  }
  const sqlite3_int64 grown = sqlite3_memory_used() - before;
  // One connection opened (its schema read) and its cache filled to the bound at most.
  EXPECT_LE(grown, static_cast<sqlite3_int64>(db::kPageCacheBytes + 256 * 1024));
}

}  // namespace
