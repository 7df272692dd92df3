// The keyword index and the running totals kept by triggers: they follow every write of the log,
// the index is filled in for rows written before it, and tampered totals are rebuilt.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "db/db.hpp"
#include "db/upkeep.hpp"
#include "logs/logs.hpp"
#include "support.hpp"

using pemrox::Json;
namespace db = pemrox::db;
namespace logs = pemrox::logs;

namespace {

using LogUpkeep = pemrox::testing::TempDatabaseTest;

Json stored_totals() {
  db::Connection c;
  auto row =
      c.one("SELECT success_runs, duration_int, duration_real, inexact_runs FROM log_totals");
  return row ? *row : Json();
}

// The totals as a recount over the table gives them.
Json recounted_totals() {
  db::Connection c;
  return *c.one(
      "SELECT COUNT(*) AS success_runs, "
      "COALESCE(SUM(CASE WHEN typeof(duration_ms) = 'integer' THEN duration_ms END), 0) "
      "AS duration_int, "
      "TOTAL(CASE WHEN typeof(duration_ms) <> 'integer' THEN duration_ms END) AS duration_real, "
      "COUNT(CASE WHEN typeof(duration_ms) <> 'integer' THEN 1 END) AS inexact_runs "
      "FROM log WHERE status = 'success' AND duration_ms IS NOT NULL");
}

// FTS5's own check that an index over another table's content matches that content.
void expect_index_matches_content() {
  db::Connection c;
  EXPECT_NO_THROW(c.exec("INSERT INTO log_search (log_search) VALUES ('integrity-check')"));
}

// A mixed history of writes: inserts, finishes, status changes, output rewrites and deletions.
void churn(int rounds, unsigned seed) {
  std::mt19937 rnd(seed);
  const char* statuses[] = {"run", "success", "error", "waiting_approval", "rejected"};
  db::Connection c;
  for (int i = 0; i < rounds; ++i) {
    switch (rnd() % 5) {
      case 0:
      case 1: {
        Json duration = rnd() % 3 == 0   ? Json()
                        : rnd() % 3 == 0 ? Json(static_cast<double>(rnd() % 1000) + 0.25)
                                         : Json(static_cast<std::int64_t>(rnd() % 100000));
        c.run(
            "INSERT INTO log (workflow_id, started_at, status, duration_ms, output) "
            "VALUES ('wf', '2024-01-01 00:00:00', ?, ?, ?)",
            statuses[rnd() % 5], duration, "보고서 output " + std::to_string(rnd() % 50));
        break;
      }
      case 2:
        c.run(
            "UPDATE log SET status = ?, duration_ms = ?, output = ? WHERE log_id = "
            "(SELECT log_id FROM log ORDER BY random() LIMIT 1)",
            statuses[rnd() % 5], static_cast<std::int64_t>(rnd() % 5000),
            "Finished " + std::to_string(rnd() % 50));
        break;
      case 3:
        c.run(
            "UPDATE log SET saved = 1, duration_ms = NULL WHERE log_id = "
            "(SELECT log_id FROM log ORDER BY random() LIMIT 1)");
        break;
      default:
        c.run("DELETE FROM log WHERE log_id = (SELECT log_id FROM log ORDER BY random() LIMIT 1)");
    }
  }
}

TEST_F(LogUpkeep, TotalsAndIndexFollowEveryWrite) {
  churn(600, 11);
  EXPECT_EQ(stored_totals(), recounted_totals());
  expect_index_matches_content();
  // Deleting a workflow deletes its runs in one statement.
  db::Connection c;
  c.run("DELETE FROM log WHERE workflow_id = 'wf'");
  EXPECT_EQ(stored_totals(), recounted_totals());
  EXPECT_EQ(stored_totals()["success_runs"], 0);
  expect_index_matches_content();
}

TEST_F(LogUpkeep, MissingOrTamperedTotalsAreRebuiltAndMatchingOnesKept) {
  churn(300, 12);
  EXPECT_FALSE(db::check_log_totals());
  db::Connection c;
  for (const char* tamper : {"UPDATE log_totals SET success_runs = success_runs + 1",
                             "UPDATE log_totals SET duration_int = duration_int - 7",
                             "UPDATE log_totals SET duration_real = duration_real + 0.5",
                             "UPDATE log_totals SET inexact_runs = 0", "DELETE FROM log_totals"}) {
    c.exec(tamper);
    EXPECT_TRUE(db::check_log_totals()) << tamper;
    EXPECT_EQ(stored_totals(), recounted_totals()) << tamper;
    EXPECT_FALSE(db::check_log_totals()) << tamper;
  }
}

TEST_F(LogUpkeep, RowsWrittenBeforeTheIndexAreFilledInWhileWritesGoOn) {
  churn(400, 13);
  // As after the first start on a log of an older build: no row indexed yet.
  db::Connection c;
  c.exec(
      "INSERT INTO log_search (log_search) VALUES ('delete-all'); "
      "UPDATE log_search_state SET indexed_from = (SELECT MAX(log_id) + 1 FROM log)");
  EXPECT_FALSE(db::log_search_ready(c));
  int steps = 0;
  while (db::index_log_search_step(20)) {
    ++steps;
    churn(5, 100 + steps);  // rows above and below the filled part change meanwhile
    expect_index_matches_content();
  }
  EXPECT_GT(steps, 3);
  EXPECT_TRUE(db::log_search_ready(c));
  int merges = 0;
  while (db::merge_log_search_step(2) && merges < 1000) ++merges;
  EXPECT_LT(merges, 1000);
  expect_index_matches_content();
  churn(50, 14);
  expect_index_matches_content();
}

}  // namespace
