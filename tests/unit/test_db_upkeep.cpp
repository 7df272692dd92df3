// The keyword index, the running totals and the day counts kept by triggers: they follow every
// write of the log, the index is filled in for rows written before it, and tampered figures are
// rebuilt.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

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

// --- the day counts of the count series --------------------------------------------------

using namespace std::chrono;
using Series = std::vector<std::pair<std::string, std::int64_t>>;

class LogDays : public LogUpkeep {
 protected:
  void SetUp() override {
    LogUpkeep::SetUp();
    db::Connection c;
    c.exec(
        "INSERT INTO workflow (workflow_id, type, name, scripts) VALUES "
        "('wf', 't', 'W', 'a'), ('wf2', 't', 'W2', 'a'), ('7', 't', 'Seven', 'a')");
  }
};

Series answered(const std::string& type, logs::Date today) {
  Series out;
  const Json answer = logs::get_log_summary(type, today);
  for (const Json& b : answer.at("summary_data"))
    out.emplace_back(b.at("name").get<std::string>(), b.at("count").get<std::int64_t>());
  return out;
}

// Each bucket as a plain range count of the runs of existing workflows.
Series range_counted(const std::string& type, logs::Date today) {
  db::Connection c;
  Series out;
  for (const logs::Bucket& b : logs::summary_buckets(type, today))
    out.emplace_back(b.label, c.one("SELECT COUNT(*) AS n FROM log l JOIN workflow w "
                                    "ON l.workflow_id = w.workflow_id "
                                    "WHERE l.started_at >= ? AND l.started_at < ?",
                                    b.from, b.until)
                                  ->at("n")
                                  .get<std::int64_t>());

  return out;
}

// Every series type for days at the edges of the runs below: month ends, a year end, a leap day.
void expect_every_series_as_the_range_count(const std::string& what) {
  const logs::Date days[] = {year{2026} / 5 / 13, year{2026} / 5 / 31, year{2026} / 6 / 1,
                             year{2026} / 3 / 31, year{2027} / 1 / 1,  year{2028} / 2 / 29};
  for (const logs::Date& today : days)
    for (const char* type : {"hourly", "daily", "weekly", "monthly"}) {
      const Series expected = range_counted(type, today);
      EXPECT_EQ(answered(type, today), expected)
          << what << ", " << type << " on " << logs::date_text(today);
    }
}

// Starts at the edges of days and months, and texts that are not timestamps at all.
const char* const kStarts[] = {"'2026-04-30 23:59:59'",
                               "'2026-05-01 00:00:00'",
                               "'2026-05-31 23:59:59.999'",
                               "'2026-06-01'",
                               "'2026-05-13'",
                               "'2026-05'",
                               "'2026-05-1'",
                               "'2026-05-1한'",
                               "'2026-05-13한국 09:00'",
                               "'2026-05-1' || char(0) || '3 10:00:00'",
                               "'2026-12-31 23:59:59'",
                               "'2027-01-01 00:00:00'",
                               "'2028-02-29 12:00:00'",
                               "'２０２６-05-13'",
                               "''",
                               "NULL",
                               "CAST('2026-05-13 10:00:00' AS BLOB)",
                               "20260513",
                               "'2026-05-13 10:00:00 ' || char(255)"};
const char* const kWorkflows[] = {"'wf'", "'wf2'", "'gone'", "7", "NULL", "CAST('wf' AS BLOB)"};

// Writes that move runs between days and workflows, in the order given.
struct Write {
  const char* what;
  std::string sql;
};

std::vector<Write> writes() {
  std::vector<Write> out;
  std::string runs;
  for (std::size_t i = 0; i < std::size(kStarts); ++i)
    for (std::size_t w = 0; w < std::size(kWorkflows); ++w)
      if ((i + w) % 2 == 0 || w == 0)
        runs += std::string(runs.empty() ? "" : ", ") + "(" + kWorkflows[w] + ", " + kStarts[i] +
                ", 'success')";
  out.push_back({"runs at day and month edges, of every kind of workflow",
                 "INSERT INTO log (workflow_id, started_at, status) VALUES " + runs});
  out.push_back({"a finish, which sets neither the start nor the workflow",
                 "UPDATE log SET status = 'error', duration_ms = 5, finished_at = "
                 "'2026-06-01 00:00:00' WHERE log_id % 2 = 0"});
  out.push_back({"starts moved to the next day",
                 "UPDATE log SET started_at = '2026-05-01 00:00:00' "
                 "WHERE started_at = '2026-04-30 23:59:59'"});
  out.push_back(
      {"starts moved within their day",
       "UPDATE log SET started_at = '2026-05-13 23:00:00' WHERE started_at = '2026-05-13'"});
  out.push_back({"runs moved to another workflow",
                 "UPDATE log SET workflow_id = 'wf2' WHERE workflow_id = 'wf' AND log_id % 3 = 0"});
  out.push_back({"runs moved to a workflow that is gone, and to none",
                 "UPDATE log SET workflow_id = CASE WHEN log_id % 2 = 0 THEN 'gone' ELSE NULL END "
                 "WHERE workflow_id = 'wf2' AND log_id % 5 = 1"});
  out.push_back({"starts that stop being texts",
                 "UPDATE log SET started_at = CASE WHEN log_id % 2 = 0 THEN NULL ELSE "
                 "CAST(started_at AS BLOB) END WHERE log_id % 7 = 2"});
  out.push_back({"starts that become texts",
                 "UPDATE log SET started_at = CAST(started_at AS TEXT) "
                 "WHERE typeof(started_at) = 'blob'"});
  out.push_back({"the start and the workflow set to what they were",
                 "UPDATE log SET started_at = started_at, workflow_id = workflow_id"});
  out.push_back({"the workflow that was gone made",
                 "INSERT INTO workflow (workflow_id, type, "
                 "name, scripts) VALUES ('gone', 't', 'G', 'a')"});
  out.push_back({"a workflow deleted", "DELETE FROM workflow WHERE workflow_id = 'wf2'"});
  out.push_back({"every third run deleted", "DELETE FROM log WHERE log_id % 3 = 0"});
  out.push_back({"every run of a workflow deleted", "DELETE FROM log WHERE workflow_id = 'wf'"});
  out.push_back({"every run deleted", "DELETE FROM log"});
  return out;
}

TEST_F(LogDays, CountsAreThoseOfTheRangeCountAfterEveryWrite) {
  EXPECT_FALSE(db::log_days_ready());
  EXPECT_FALSE(db::check_log_days());  // an empty log and no day counts match
  ASSERT_TRUE(db::log_days_ready());
  db::Connection c;
  for (const Write& w : writes()) {
    c.exec(w.sql);
    expect_every_series_as_the_range_count(w.what);
    // The triggers kept them: a check finds nothing to rebuild.
    EXPECT_FALSE(db::check_log_days()) << w.what;
  }
  EXPECT_EQ(c.one("SELECT COUNT(*) AS n FROM log_days")->at("n"), 0);
}

TEST_F(LogDays, CountsFollowAMixOfWrites) {
  ASSERT_FALSE(db::check_log_days());
  std::mt19937 rnd(21);
  const auto pick = [&](const auto& list) { return std::string(list[rnd() % std::size(list)]); };
  db::Connection c;
  for (int i = 0; i < 400; ++i) {
    switch (rnd() % 5) {
      case 0:
      case 1:
        c.exec("INSERT INTO log (workflow_id, started_at) VALUES (" + pick(kWorkflows) + ", " +
               pick(kStarts) + ")");
        break;
      case 2:
        c.exec("UPDATE log SET started_at = " + pick(kStarts) +
               " WHERE log_id = (SELECT log_id FROM log ORDER BY random() LIMIT 1)");
        break;
      case 3:
        c.exec("UPDATE log SET workflow_id = " + pick(kWorkflows) +
               ", started_at = " + pick(kStarts) +
               " WHERE log_id = (SELECT log_id FROM log ORDER BY random() LIMIT 1)");
        break;
      default:
        c.exec("DELETE FROM log WHERE log_id = (SELECT log_id FROM log ORDER BY random() LIMIT 1)");
    }
  }
  EXPECT_FALSE(db::check_log_days());
  expect_every_series_as_the_range_count("after a mix of writes");
}

TEST_F(LogDays, TamperedCountsAreRebuiltAndUnusedUntilChecked) {
  db::Connection c;
  c.exec(writes().front().sql);
  ASSERT_FALSE(db::check_log_days());
  const char* const tampers[] = {
      "UPDATE log_days SET runs = runs + 1 WHERE day = '2026-04-30'",
      "DELETE FROM log_days WHERE day = '2026-05-01'",
      "INSERT INTO log_days (workflow_id, day, runs) VALUES ('wf', '2026-05-20', 3)",
      "UPDATE log_days SET day = CAST(day AS BLOB) WHERE day = '2026-05-31'",
      "UPDATE log_days SET workflow_id = CAST(workflow_id AS BLOB) WHERE workflow_id = 'wf2'",
      "UPDATE log_days SET runs = runs + 0.5 WHERE day = '2026-05-13'",
      "DELETE FROM log_days"};
  for (const char* tamper : tampers) {
    c.exec(tamper);
    // As at a start: the counts are read from the log until they are checked.
    db::forget_log_days();
    expect_every_series_as_the_range_count(std::string("before the check, ") + tamper);
    EXPECT_TRUE(db::check_log_days()) << tamper;
    EXPECT_TRUE(db::log_days_ready());
    expect_every_series_as_the_range_count(std::string("after the rebuild, ") + tamper);
    EXPECT_FALSE(db::check_log_days()) << tamper;
  }
}

}  // namespace
