// Prepared statements kept by a connection for their next use: a kept statement runs again with
// its new bindings only, follows a changed schema, never keeps a connection out of the pool, and
// a connection keeps a bounded number of them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "db/db.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using pemrox::Json;
namespace db = pemrox::db;

namespace {

using KeptStatements = pemrox::testing::TempDatabaseTest;

TEST_F(KeptStatements, AStatementRunsAgainWithItsNewBindingsOnly) {
  db::Connection c;
  const std::string sql = "SELECT ?1 AS x, ?2 AS y";
  EXPECT_EQ(*c.one(sql, 1, "two"), (Json{{"x", 1}, {"y", "two"}}));
  EXPECT_EQ(*c.one(sql, 3, 4), (Json{{"x", 3}, {"y", 4}}));
  // The same text bound only in part: what the earlier use bound is gone.
  db::Statement st = c.prepare(sql);
  st.bind(1, 5);
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.row_object(), (Json{{"x", 5}, {"y", nullptr}}));
}

TEST_F(KeptStatements, WritesRepeatedOnOneTextAndAcrossRollbacksLandOnce) {
  db::Connection c;
  c.exec("CREATE TABLE t (a INTEGER, b TEXT)");
  const std::string insert = "INSERT INTO t (a, b) VALUES (?, ?)";
  for (int i = 0; i < 5; ++i) c.run(insert, i, "v" + std::to_string(i));
  {
    db::Transaction tx(c);
    c.run(insert, 99, "rolled back");
  }
  c.run(insert, 5, "v5");
  const Json rows = c.all("SELECT a, b FROM t ORDER BY a");
  ASSERT_EQ(rows.size(), 6u);
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(rows[i], (Json{{"a", i}, {"b", "v" + std::to_string(i)}})) << i;
}

TEST_F(KeptStatements, AKeptStatementFollowsAChangedSchema) {
  db::Connection c;
  c.exec("CREATE TABLE t (a INTEGER)");
  c.run("INSERT INTO t (a) VALUES (1)");
  const std::string sql = "SELECT * FROM t";
  EXPECT_EQ(*c.one(sql), (Json{{"a", 1}}));
  c.exec("ALTER TABLE t ADD COLUMN b TEXT DEFAULT 'new'");
  EXPECT_EQ(*c.one(sql), (Json{{"a", 1}, {"b", "new"}}));
  // Another connection's change of the schema is seen too.
  {
    db::Connection other(dir() / "data.db");
    other.exec("DROP TABLE t; CREATE TABLE t (z TEXT); INSERT INTO t VALUES ('z')");
  }
  EXPECT_EQ(*c.one(sql), (Json{{"z", "z"}}));
}

TEST_F(KeptStatements, AStatementLeftMidwayDoesNotKeepItsConnectionOutOfThePool) {
  db::close_idle_connections();  // the last close removes the WAL
  const fs::path wal = dir() / "data.db-wal";
  ASSERT_FALSE(fs::exists(wal));
  {
    db::Connection c;
    c.exec("CREATE TABLE t (a INTEGER)");
    for (int i = 0; i < 3; ++i) c.run("INSERT INTO t (a) VALUES (?)", i);
    // One row of three read: the statement is still running when it is given back.
    EXPECT_EQ(c.one("SELECT a FROM t ORDER BY a")->at("a"), 0);
    EXPECT_GT(c.kept_statements(), 0u);
  }
  // Given back to the pool rather than closed: the file's WAL is still there.
  EXPECT_TRUE(fs::exists(wal));
  db::Connection again;
  EXPECT_EQ(again.one("SELECT COUNT(*) AS n FROM t")->at("n"), 3);
  db::Transaction tx(again);  // no read left open on it blocks a write
  again.run("INSERT INTO t (a) VALUES (3)");
  tx.commit();
}

TEST_F(KeptStatements, AConnectionKeepsABoundedNumberAndTheLatestStaysKept) {
  db::Connection c;
  for (int i = 0; i < 200; ++i) c.one("SELECT " + std::to_string(i) + " AS n");
  const std::size_t kept = c.kept_statements();
  EXPECT_GT(kept, 0u);
  EXPECT_LE(kept, 64u);
  // The most recent texts are the ones kept: using one again adds none.
  c.one("SELECT 199 AS n");
  EXPECT_EQ(c.kept_statements(), kept);
  EXPECT_EQ(c.one("SELECT 199 AS n")->at("n"), 199);
}

}  // namespace
