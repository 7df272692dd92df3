// The keyword index, the running totals, the day counts, the workflow figures and the mark kept by
// triggers: they follow every write of the log, rows written before them are filled in, and a
// start judges from the mark alone whether anything wrote the log past the triggers, rebuilding
// only then.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "db/db.hpp"
#include "db/stats.hpp"
#include "db/upkeep.hpp"
#include "logs/logs.hpp"
#include "support.hpp"

using pemrox::Json;
namespace db = pemrox::db;
namespace logs = pemrox::logs;

namespace {

using LogUpkeep = pemrox::testing::TempDatabaseTest;

// With no row in log_totals this gives a null Json, which equals no recounted object, so a lost
// row fails the comparison instead of throwing here.
Json stored_totals() {
  db::Connection c;
  auto row =
      c.one("SELECT success_runs, duration_int, duration_real, inexact_runs FROM log_totals");
  return row ? *row : Json();
}

// The totals as a recount over the table gives them.
Json recounted_totals() {
  db::Connection c;
  // An aggregate without GROUP BY yields one row even over an empty log, so the result can be
  // dereferenced; COALESCE and TOTAL then give 0 where SUM would give NULL. Successful runs of 5,
  // 7 and 2.5 ms count as success_runs 3, duration_int 12, duration_real 2.5 and inexact_runs 1.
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
  // FTS5 takes its commands through the column named after the table itself, so this insert stores
  // no row.
  EXPECT_NO_THROW(c.exec("INSERT INTO log_search (log_search) VALUES ('integrity-check')"));
}

// A mixed history of writes: inserts, finishes, status changes, output rewrites and deletions.
void churn(int rounds, unsigned seed) {
  // The seed fixes the draws made here, but not the rows that SQL's own random() picks for updates
  // and deletes. A caller can count on a mix of writes, not on a given final table.
  std::mt19937 rnd(seed);
  const char* statuses[] = {"run", "success", "error", "waiting_approval", "rejected"};
  db::Connection c;
  for (int i = 0; i < rounds; ++i) {
    // Inserts take two of the five outcomes and deletes one, so the table tends to grow: 600
    // rounds give about 240 inserts and 120 deletes. On an empty table the subqueries of the other
    // cases yield NULL, which matches no log_id, and those writes do nothing.
    switch (rnd() % 5) {
      case 0:
      case 1: {
        // A third of the new rows get no duration, 2/9 a real one and 4/9 an integer. The fraction
        // 0.25 is exact in binary, so adding and subtracting such values in a running total leaves
        // no rounding behind. With 0.1 the kept total could differ from a recount in its last
        // bits.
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
        // The new status is any of the five, so a finished run can also go back to 'run' and a
        // success can turn into an error; what was counted for the old row has to be taken out
        // again.
        c.run(
            "UPDATE log SET status = ?, duration_ms = ?, output = ? WHERE log_id = "
            "(SELECT log_id FROM log ORDER BY random() LIMIT 1)",
            statuses[rnd() % 5], static_cast<std::int64_t>(rnd() % 5000),
            "Finished " + std::to_string(rnd() % 50));
        break;
      case 3:
        // Clearing the duration while the status stays takes a successful run out of the totals,
        // which count only runs that have a duration.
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
  // churn gives its rows no other workflow than 'wf', so this empties the log. The totals have to
  // come back to zero by taking each deleted run out again, the real sum included.
  c.run("DELETE FROM log WHERE workflow_id = 'wf'");
  EXPECT_EQ(stored_totals(), recounted_totals());
  EXPECT_EQ(stored_totals()["success_runs"], 0);
  expect_index_matches_content();
}

// The day counts as a recount over the table gives them, each value with its type.
Json recounted_days() {
  db::Connection c;
  // The type is listed beside the id because the text '7' and the integer 7 are different groups
  // that could look alike. The day is the first ten characters of any text start, so '2026-05-13'
  // and '2026-05-13 23:00:00' fall on one day and an empty start on the day ''. The fixed order
  // lets the two lists be compared row by row.
  return c.all(
      "SELECT typeof(workflow_id) AS t, workflow_id, substr(started_at, 1, 10) AS day, "
      "COUNT(*) AS runs FROM log WHERE workflow_id IS NOT NULL AND typeof(started_at) = 'text' "
      "GROUP BY workflow_id, substr(started_at, 1, 10) ORDER BY 1, 2, 3");
}
Json stored_days() {
  db::Connection c;
  // Nothing is filtered here: a row left behind with a count of 0 would show up against a recount
  // that has no such group. The triggers therefore have to remove a day when its last run goes.
  return c.all(
      "SELECT typeof(workflow_id) AS t, workflow_id, day, runs FROM log_days "
      "ORDER BY 1, 2, 3");
}

// The workflow figures as a recount over the table gives them, each value with its type.
Json recounted_stats() {
  db::Connection c;
  // The limit 1099511627776 is 2^40. An integer duration within it goes into the sum and into the
  // sum of magnitudes; any other duration that is not NULL only counts as inexact. Finished runs
  // of 3, -3, 2.5 and NULL ms give runs 4, duration_count 3, duration_int 0, duration_abs 6 and
  // inexact_runs 1.
  return c.all(
      "SELECT workflow_id, COUNT(*) AS runs, SUM(status = 'success') AS ok, "
      "COUNT(duration_ms) AS duration_count, "
      "SUM(CASE WHEN typeof(duration_ms) = 'integer' AND abs(duration_ms) <= 1099511627776 "
      "THEN duration_ms ELSE 0 END) AS duration_int, "
      "SUM(CASE WHEN typeof(duration_ms) = 'integer' AND abs(duration_ms) <= 1099511627776 "
      "THEN abs(duration_ms) ELSE 0 END) AS duration_abs, "
      "SUM(duration_ms IS NOT NULL AND NOT (typeof(duration_ms) = 'integer' AND "
      "abs(duration_ms) <= 1099511627776)) AS inexact_runs "
      "FROM log WHERE typeof(workflow_id) = 'text' AND status IN ('success', 'error') "
      "GROUP BY workflow_id ORDER BY workflow_id");
}
Json stored_stats() {
  db::Connection c;
  return c.all(
      "SELECT workflow_id, runs, ok, duration_count, duration_int, duration_abs, inexact_runs "
      "FROM log_stats ORDER BY workflow_id");
}

// The mark, the totals, the day counts and the workflow figures are those of the table.
void expect_figures_of_the_table(const std::string& what) {
  EXPECT_EQ(stored_totals(), recounted_totals()) << what;
  EXPECT_EQ(stored_days(), recounted_days()) << what;
  EXPECT_EQ(stored_stats(), recounted_stats()) << what;
  db::Connection c;
  const auto stored = db::stored_log_mark(c);
  // The lines below dereference the mark. A failed ASSERT leaves only this helper, so the calling
  // test goes on after it.
  ASSERT_TRUE(stored) << what;
  const db::LogMark counted = db::recount_log_mark(c);
  EXPECT_EQ(stored->rows, counted.rows) << what;
  EXPECT_EQ(stored->checksum, counted.checksum) << what;
  // Only a lower bound is asked for: after the newest row is deleted the stored last id may still
  // name it. With no last id counted there is nothing to compare.
  if (counted.last_id) EXPECT_GE(stored->last_id, counted.last_id) << what;
}

TEST_F(LogUpkeep, TheMarkFollowsEveryWrite) {
  churn(600, 15);
  expect_figures_of_the_table("after a mix of writes");
  db::Connection c;
  // A change of any field the figures or the index read changes the checksum.
  for (const char* change :
       {"UPDATE log SET status = 'error' WHERE status = 'success'",
        "UPDATE log SET started_at = '2024-01-01 00:00:01' WHERE log_id % 2 = 0",
        "UPDATE log SET workflow_id = 'wf2' WHERE log_id % 3 = 0",
        "UPDATE log SET duration_ms = duration_ms + 1 WHERE duration_ms IS NOT NULL",
        "UPDATE log SET output = output || '!'",
        "UPDATE log SET log_id = log_id + 100000 WHERE log_id % 5 = 0"}) {
    // The changes pile up on one table, so the mark is read afresh before each of them; comparing
    // with the mark from the start would let a change that left the checksum alone pass unnoticed.
    const db::LogMark before = *db::stored_log_mark(c);
    c.exec(change);
    EXPECT_NE(db::stored_log_mark(c)->checksum, before.checksum) << change;
    expect_figures_of_the_table(change);
  }
  // A write that changes none of them leaves it.
  const db::LogMark before = *db::stored_log_mark(c);
  // This rewrites every row, so an update trigger that reacted to the write as such, and not to
  // the fields it covers, would show here. The whole mark is compared, not just the checksum.
  c.exec("UPDATE log SET saved = 1 - saved, contents = 'x'");
  EXPECT_EQ(*db::stored_log_mark(c), before);
}

TEST_F(LogUpkeep, RowsWrittenBeforeTheFiguresAreCountedInWhileWritesGoOn) {
  churn(400, 16);
  // From here the kept figures count as incomplete and have to be built again from the rows
  // already in the log.
  db::reset_log_figures(true, false);
  EXPECT_FALSE(db::log_figures_ready());
  int steps = 0;
  // The step returns true while rows are left to count. The five writes between two steps can hit
  // rows already counted, which the triggers must adjust, and rows still to come, which must not
  // be counted twice.
  while (db::fill_log_figures_step(20)) {
    ++steps;
    churn(5, 200 + steps);  // rows above and below the counted part change meanwhile
  }
  // A fill done in one or two steps would leave hardly any writes in between, and the test would
  // then show little about the two working together.
  EXPECT_GT(steps, 3);
  expect_figures_of_the_table("after the fill");
  // With the fill over, the triggers alone carry the figures on, so an error in the handover from
  // one to the other would show after these writes.
  churn(50, 17);
  expect_figures_of_the_table("after the fill and more writes");
}

// What a start makes of writes done while the agent was stopped: each case is done to the file,
// then the agent "starts" (init_db); whether the figures are used at once, whether the keyword
// index is emptied to be filled again, and that every figure is the table's once the upkeep ran.
struct WhileStopped {
  const char* what;
  // These run in order, each in an exec of its own and outside a transaction, which VACUUM
  // requires. An empty list is a plain restart.
  std::vector<std::string> sql;
  bool ready_at_once;   // the totals and day counts
  bool search_rebuilt;  // the keyword index emptied and filled again
  bool search_at_once;  // the keyword index read at once (its triggers were untouched)
};

// Every trigger of the log as the file keeps it, to put one back exactly.
std::vector<std::string> trigger_sql(const std::string& like) {
  db::Connection c;
  std::vector<std::string> out;
  // The schema table keeps the CREATE text only while the trigger exists, so it has to be read
  // before the DROP runs. In LIKE an underscore matches any one character and % any run of them,
  // so 'log_%_insert' finds the insert triggers of all the kept tables.
  for (const Json& row :
       c.all("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name LIKE ?", like))
    out.push_back(row["sql"].get<std::string>());
  return out;
}

// The trigger texts and names are read from the database that is current at the time of the call,
// so this has to be called before any case is carried out on that file.
std::vector<WhileStopped> while_stopped() {
  std::vector<WhileStopped> out;
  out.push_back({"nothing", {}, true, false, true});
  // The triggers see these writes, so mark and table move together and the start has nothing to
  // redo, though rows were added, changed and deleted.
  out.push_back({"writes of another program, through the triggers",
                 {"INSERT INTO log (workflow_id, started_at, status, duration_ms, output) VALUES "
                  "('wf', '2024-02-02 10:00:00', 'success', 5, 'tool row')",
                  "UPDATE log SET status = 'error' WHERE log_id % 4 = 1",
                  "DELETE FROM log WHERE log_id % 7 = 3"},
                 true,
                 false,
                 true});
  // The schema changed: the mark is compared with the table before anything is read.
  out.push_back({"an index made by another program",
                 {"CREATE INDEX other ON log (session_id)"},
                 false,
                 false,
                 false});
  // A vacuum changes no row's content. The figures are not used until the comparison is done, but
  // the keyword index is not emptied.
  out.push_back({"a vacuum", {"VACUUM"}, false, false, false});
  // The trigger comes back with the same text, so looking at the triggers alone would find nothing
  // wrong; only the mark's disagreement with the table tells. The rows change in status alone, yet
  // the index is expected to be rebuilt too.
  std::vector<std::string> past_mark = {"DROP TRIGGER log_mark_update",
                                        "UPDATE log SET status = 'error' WHERE log_id % 3 = 0"};
  for (const std::string& t : trigger_sql("log_mark_update")) past_mark.push_back(t);
  out.push_back({"rows changed while the mark's trigger was dropped and put back", past_mark, false,
                 true, false});
  std::vector<std::string> past_inserts;
  // The names dropped here and the pattern used below to put the triggers back must cover the same
  // set. A further trigger matching 'log_%_insert' but not listed here would still exist when its
  // CREATE runs, and the case would fail on that.
  for (const char* name : {"log_mark", "log_search", "log_totals", "log_days", "log_stats"})
    past_inserts.push_back(fmt::format("DROP TRIGGER {}_insert", name));
  past_inserts.push_back(
      "INSERT INTO log (workflow_id, started_at, status, output) "
      "VALUES ('wf', '2024-03-03', 'success', 'z')");
  for (const std::string& t : trigger_sql("log_%_insert")) past_inserts.push_back(t);
  out.push_back({"a row added while the insert triggers were dropped and put back", past_inserts,
                 false, true, false});
  // The names come from the schema, so a trigger added to the log later is dropped here as well.
  // Unlike in the cases above they are not put back, and the start has to make them again.
  std::vector<std::string> all_dropped;
  for (const Json& row : db::Connection().all(
           "SELECT name FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'log'"))
    all_dropped.push_back("DROP TRIGGER " + row["name"].get<std::string>());
  all_dropped.push_back("DELETE FROM log WHERE log_id % 2 = 0");
  all_dropped.push_back("UPDATE log SET output = 'changed', started_at = '2024-05-05'");
  out.push_back({"the table written with every trigger dropped", all_dropped, false, true, false});
  // The replacement has the right name and does nothing, so a check by name alone would accept it.
  // No row is written past the mark, which is why the keyword index stays as it is and can be read
  // at once.
  out.push_back({"the day counts' trigger altered",
                 {"DROP TRIGGER log_days_insert",
                  "CREATE TRIGGER log_days_insert AFTER INSERT ON log BEGIN SELECT 1; END"},
                 false,
                 false,
                 true});
  // Without a mark the figures cannot be vouched for and are not used at once, but the keyword
  // index is expected to be kept.
  out.push_back({"the mark of an older build: none", {"DROP TABLE log_mark"}, false, false, true});
  out.push_back({"the workflow figures' trigger altered",
                 {"DROP TRIGGER log_stats_update",
                  "CREATE TRIGGER log_stats_update AFTER UPDATE ON log BEGIN SELECT 1; END"},
                 false,
                 false,
                 true});
  out.push_back({"the workflow figures of an older build: none",
                 {"DROP TRIGGER log_stats_insert", "DROP TRIGGER log_stats_delete",
                  "DROP TRIGGER log_stats_update", "DROP TABLE log_stats"},
                 false,
                 false,
                 true});
  return out;
}

TEST_F(LogUpkeep, AStartRebuildsOnlyWhatWasWrittenPastTheTriggers) {
  const auto cases = while_stopped();  // read from a file still as the agent made it
  for (const WhileStopped& w : cases) {
    SCOPED_TRACE(w.what);
    // Each case gets a file of its own, named by its place in the list: the first is 0.db. The
    // subtraction of addresses works only because w is a reference into the vector; with a copy it
    // would be meaningless.
    db::set_database_path(dir() / (std::to_string(&w - cases.data()) + ".db"));
    // The first start and upkeep bring the new file to complete figures, so the churn that follows
    // is followed by the triggers alone and what the case does afterwards is the only thing out of
    // order.
    db::init_db();
    db::run_upkeep();
    churn(300, 18);
    {
      // The connection is given back before the next init_db, so that the start does not run while
      // the case's own connection is still in use.
      db::Connection c;
      for (const std::string& sql : w.sql) c.exec(sql);
    }
    db::init_db();
    // Both answers are taken before run_upkeep, so they show what the start alone decided.
    EXPECT_EQ(db::log_figures_ready(), w.ready_at_once);
    db::Connection c;
    EXPECT_EQ(db::log_search_ready(c), w.search_at_once);
    // A keyword index entry of no row: it stays unless the index is emptied to be filled again.
    c.exec("INSERT INTO log_search (rowid, output) VALUES (99999999, 'sentinel')");
    db::run_upkeep();
    EXPECT_TRUE(db::log_figures_ready());
    EXPECT_TRUE(db::log_search_ready(c));
    // No output written by churn or by the cases holds this word, so a match can only be the entry
    // planted above. Its survival means that the index was not emptied.
    const bool kept =
        c.one("SELECT 1 FROM log_search WHERE log_search MATCH 'sentinel'").has_value();
    EXPECT_EQ(kept, !w.search_rebuilt);
    // The entry has no row in the log and has to go before the index is checked. FTS5's 'delete'
    // command needs the same rowid and text that were inserted, since it uses them to find the
    // terms to remove.
    if (kept)
      c.exec(
          "INSERT INTO log_search (log_search, rowid, output) "
          "VALUES ('delete', 99999999, 'sentinel')");
    expect_figures_of_the_table(w.what);
    expect_index_matches_content();
    // And the next start finds nothing to do.
    db::init_db();
    // No upkeep runs between this start and the check, so the figures have to be accepted from the
    // mark as it stands.
    EXPECT_TRUE(db::log_figures_ready());
  }
}

TEST_F(LogUpkeep, AFillCutShortIsStartedAgain) {
  churn(300, 19);
  db::reset_log_figures(true, false);
  // One step has to leave work over, or there would be no half-done fill for the start to find.
  ASSERT_TRUE(db::fill_log_figures_step(20));
  db::init_db();
  // A partial count must not pass for a complete one after a restart, so the figures stay unused
  // until the upkeep has been through the whole log.
  EXPECT_FALSE(db::log_figures_ready());
  db::run_upkeep();
  EXPECT_TRUE(db::log_figures_ready());
  expect_figures_of_the_table("after the fill started again");
}

TEST_F(LogUpkeep, RowsWrittenBeforeTheIndexAreFilledInWhileWritesGoOn) {
  churn(400, 13);
  // As after the first start on a log of an older build: no row indexed yet.
  db::Connection c;
  // FTS5's 'delete-all' empties the index without touching the log. Setting indexed_from one above
  // the highest log_id then says that none of the present rows is indexed: with a highest id of
  // 240 it becomes 241.
  c.exec(
      "INSERT INTO log_search (log_search) VALUES ('delete-all'); "
      "UPDATE log_search_state SET indexed_from = (SELECT MAX(log_id) + 1 FROM log)");
  EXPECT_FALSE(db::log_search_ready(c));
  int steps = 0;
  // The index is checked after each step and its writes, not just at the end, because an update or
  // delete of a row not yet indexed must not take terms out of the index that were never put in.
  while (db::index_log_search_step(20)) {
    ++steps;
    churn(5, 100 + steps);  // rows above and below the filled part change meanwhile
    expect_index_matches_content();
  }
  EXPECT_GT(steps, 3);
  EXPECT_TRUE(db::log_search_ready(c));
  // The cap turns a merge that never reports being done into a failed check instead of a test that
  // hangs.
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
  // The base class goes first, since the rows below need its database. No workflow 'gone' is made
  // on purpose: some runs below name it, and the series must leave them out until a later write
  // creates it.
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
  // The answer is held in a named variable because at() returns a reference into it; looping over
  // a temporary's member would read freed memory.
  const Json answer = logs::get_log_summary(type, today);
  for (const Json& b : answer.at("summary_data"))
    out.emplace_back(b.at("name").get<std::string>(), b.at("count").get<std::int64_t>());
  return out;
}

// Each bucket as a plain range count of the runs of existing workflows.
Series range_counted(const std::string& type, logs::Date today) {
  db::Connection c;
  Series out;
  // Labels and bounds come from summary_buckets, so this checks the number in each bucket and not
  // where the buckets lie. A range takes its lower bound in and leaves its upper one out, so a run
  // on the boundary is counted once. A NULL or BLOB start falls in no range of text bounds.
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
  // Six days and four types make 24 series for each call, whatever the write before it touched.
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
// These are SQL literals to be pasted into a statement, quotes included. The integer 7 stands
// beside a workflow whose id is the text '7', and the BLOB has the same bytes as 'wf', so groups
// that differ only in type are tried.
const char* const kWorkflows[] = {"'wf'", "'wf2'", "'gone'", "7", "NULL", "CAST('wf' AS BLOB)"};

// Writes that move runs between days and workflows, in the order given.
struct Write {
  const char* what;
  std::string sql;
};

std::vector<Write> writes() {
  std::vector<Write> out;
  std::string runs;
  // Every second pair of start and workflow is taken, and 'wf' with every start. An even i gives 3
  // rows (w = 0, 2, 4) and an odd one 4 (w = 0, 1, 3, 5), so the 19 starts make 10 * 3 + 9 * 4 =
  // 66 runs.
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
  // The first ten characters stay '2026-05-13', so the day count has to come out the same although
  // the start changed; only the hourly series can tell the difference.
  out.push_back(
      {"starts moved within their day",
       "UPDATE log SET started_at = '2026-05-13 23:00:00' WHERE started_at = '2026-05-13'"});
  out.push_back({"runs moved to another workflow",
                 "UPDATE log SET workflow_id = 'wf2' WHERE workflow_id = 'wf' AND log_id % 3 = 0"});
  // This relies on the write before it, which put runs of 'wf' under 'wf2'. Runs set to NULL leave
  // the day counts altogether, while those of 'gone' stay in them and are left out only by the
  // series.
  out.push_back({"runs moved to a workflow that is gone, and to none",
                 "UPDATE log SET workflow_id = CASE WHEN log_id % 2 = 0 THEN 'gone' ELSE NULL END "
                 "WHERE workflow_id = 'wf2' AND log_id % 5 = 1"});
  // Of the runs touched, those with an even log_id lose their start and the others keep its bytes
  // as a BLOB. Neither kind has a day, so both must leave the counts.
  out.push_back({"starts that stop being texts",
                 "UPDATE log SET started_at = CASE WHEN log_id % 2 = 0 THEN NULL ELSE "
                 "CAST(started_at AS BLOB) END WHERE log_id % 7 = 2"});
  // This brings back the BLOB starts made just before and also the one inserted as a BLOB at the
  // beginning, which is counted here for the first time. Starts set to NULL stay so.
  out.push_back({"starts that become texts",
                 "UPDATE log SET started_at = CAST(started_at AS TEXT) "
                 "WHERE typeof(started_at) = 'blob'"});
  // The columns are assigned, so an update trigger on them fires although no value changes; taking
  // out the old run and adding the new one has to cancel out.
  out.push_back({"the start and the workflow set to what they were",
                 "UPDATE log SET started_at = started_at, workflow_id = workflow_id"});
  // The log is not written at all, yet the series must now include the runs of 'gone'. Whether a
  // workflow exists is thus a matter for the time of reading, not for the day counts.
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
  // The series can also be answered from the log itself while the figures are not ready, and then
  // the kept day counts would not be put to the test.
  ASSERT_TRUE(db::log_figures_ready());
  db::Connection c;
  for (const Write& w : writes()) {
    c.exec(w.sql);
    expect_every_series_as_the_range_count(w.what);
    // The triggers kept them.
    EXPECT_EQ(stored_days(), recounted_days()) << w.what;
  }
  // The last write empties the log, so no day may remain, not even with a count of 0.
  EXPECT_EQ(c.one("SELECT COUNT(*) AS n FROM log_days")->at("n"), 0);
}

TEST_F(LogDays, CountsFollowAMixOfWrites) {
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
        // Start and workflow change in one statement, so a run leaves one group and joins another
        // in both respects at once.
        c.exec("UPDATE log SET workflow_id = " + pick(kWorkflows) +
               ", started_at = " + pick(kStarts) +
               " WHERE log_id = (SELECT log_id FROM log ORDER BY random() LIMIT 1)");
        break;
      default:
        c.exec("DELETE FROM log WHERE log_id = (SELECT log_id FROM log ORDER BY random() LIMIT 1)");
    }
  }
  EXPECT_EQ(stored_days(), recounted_days());
  expect_every_series_as_the_range_count("after a mix of writes");
}

TEST_F(LogDays, CountsWrittenPastTheTriggersAreUnusedUntilRebuilt) {
  db::Connection c;
  c.exec(writes().front().sql);
  // Writes that moved runs between days while the day counts' triggers were gone.
  const char* const past[] = {
      "UPDATE log SET started_at = '2026-05-20' WHERE started_at = '2026-04-30 23:59:59'",
      "DELETE FROM log WHERE started_at = '2026-05-01 00:00:00'",
      "INSERT INTO log (workflow_id, started_at) VALUES ('wf', '2026-05-31 08:00:00')",
      "UPDATE log SET workflow_id = 'wf2' WHERE workflow_id = 'wf' AND log_id % 2 = 0"};
  for (const char* write : past) {
    // There is no IF EXISTS, so from the second pass on these drops succeed only if the start or
    // upkeep of the pass before has put the triggers back.
    c.exec(
        "DROP TRIGGER log_days_insert; DROP TRIGGER log_days_delete; "
        "DROP TRIGGER log_days_update");
    c.exec(write);
    // As at a start: the counts are read from the log until they are rebuilt.
    db::init_db();
    EXPECT_FALSE(db::log_figures_ready()) << write;
    // The answers have to be right although the kept counts are wrong at this point, which shows
    // that they are not being read.
    expect_every_series_as_the_range_count(std::string("before the rebuild, ") + write);
    db::run_upkeep();
    EXPECT_TRUE(db::log_figures_ready());
    expect_every_series_as_the_range_count(std::string("after the rebuild, ") + write);
    EXPECT_EQ(stored_days(), recounted_days()) << write;
  }
}

// --- the figures of each workflow's finished runs --------------------------------------------

const char* const kStatsWorkflows[] = {"a", "b", "7", "none"};

// The kept figures of every workflow are the query's, bit for bit, and usable unless `inexact`
// names the workflow.
void expect_stats_as_the_query(const std::string& what, const std::vector<std::string>& inexact) {
  db::Connection c;
  for (const char* wf : kStatsWorkflows) {
    const db::WorkflowStats counted = db::counted_workflow_stats(c, wf);
    const auto kept = db::kept_workflow_stats(c, wf);
    const bool usable = std::find(inexact.begin(), inexact.end(), wf) == inexact.end();
    // A workflow with no finished run has no kept row, yet its figures must be usable: a missing
    // row means zero runs, not that nothing is known. Only inexact durations make the kept figures
    // unusable.
    EXPECT_EQ(kept.has_value(), usable) << what << ", workflow " << wf;
    if (kept) {
      EXPECT_EQ(kept->runs, counted.runs) << what << ", workflow " << wf;
      EXPECT_EQ(kept->ok, counted.ok) << what << ", workflow " << wf;
      ASSERT_EQ(kept->mean.has_value(), counted.mean.has_value()) << what << ", workflow " << wf;
      if (kept->mean)  // the same double, not merely a close one
        EXPECT_EQ(std::bit_cast<std::uint64_t>(*kept->mean),
                  std::bit_cast<std::uint64_t>(*counted.mean))
            << what << ", workflow " << wf << ": " << *kept->mean << " vs " << *counted.mean;
    }
    // This has to hold on both paths, whether the kept row is usable or the figures are counted
    // from the table.
    EXPECT_EQ(db::workflow_stats(c, wf), counted) << what << ", workflow " << wf;
  }
  EXPECT_EQ(stored_stats(), recounted_stats()) << what;
}

struct StatsWrite {
  const char* what;
  std::string sql;
  std::vector<std::string> inexact;  // the workflows read from the table afterwards
};

// Each write builds on those before it and on log_ids counted from 1 in a fresh log: the run given
// 2.5 ms is log_id 1, the first of 'a'. The inexact list describes the state after the write, so
// 'a' stays on it until that run is deleted. An entry put in between shifts the ids that later
// ones pick.
std::vector<StatsWrite> stats_writes() {
  // The mean of 'a' starts as (1 + 2 + 4) / 3, which no double holds exactly. A duration of 2^40
  // ms is still summed, one more is not. Later 8193 runs of 2^40 ms add up in magnitude to 2^53 +
  // 2^40, just past where doubles hold every integer; their signs alternate, so the plain sum
  // stays small and only the magnitudes show it.
  return {
      {"finished runs with integer durations whose mean is no short fraction",
       "INSERT INTO log (workflow_id, status, duration_ms) VALUES ('a', 'success', 1), "
       "('a', 'success', 2), ('a', 'error', 4), ('b', 'error', 10), ('b', 'error', 0), "
       "('7', 'success', -3), ('7', 'error', 1099511627776)",
       {}},
      {"runs without a duration, and runs not finished",
       "INSERT INTO log (workflow_id, status, duration_ms) VALUES ('a', 'success', NULL), "
       "('b', 'error', NULL), ('a', 'run', 5), ('a', 'waiting_approval', 6), ('b', 'rejected', 7), "
       "('a', NULL, 8), ('a', 'SUCCESS', 9), ('none', 'run', NULL)",
       {}},
      {"runs of no workflow or of one that is not a text",
       "INSERT INTO log (workflow_id, status, duration_ms) VALUES (NULL, 'success', 1), "
       "(CAST('a' AS BLOB), 'success', 100), (7, 'error', 11)",
       {}},
      {"runs finished by an update from 'run'",
       "UPDATE log SET status = CASE WHEN log_id % 2 = 0 THEN 'success' ELSE 'error' END, "
       "duration_ms = log_id * 7 WHERE status = 'run'",
       {}},
      {"a workflow whose runs have no duration but one",
       "INSERT INTO log (workflow_id, status, duration_ms) VALUES ('none', 'success', NULL), "
       "('none', 'error', NULL)",
       {}},
      {"a duration that is not an integer",
       "UPDATE log SET duration_ms = 2.5 WHERE log_id = 1",
       {"a"}},
      {"a duration of a text, and one past 2^40 ms",
       "INSERT INTO log (workflow_id, status, duration_ms) VALUES ('b', 'success', 'slow'), "
       "('7', 'success', 1099511627777)",
       {"a", "b", "7"}},
      {"those rows deleted again",
       "DELETE FROM log WHERE log_id = 1 OR typeof(duration_ms) = 'text' OR "
       "duration_ms = 1099511627777",
       {}},
      {"durations whose magnitudes add up past 2^53",
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 8193) "
       "INSERT INTO log (workflow_id, status, duration_ms) "
       "SELECT 'b', 'success', CASE WHEN i % 2 = 0 THEN 1099511627776 ELSE -1099511627776 END "
       "FROM n",
       {"b"}},
      {"most of them deleted",
       "DELETE FROM log WHERE workflow_id = 'b' AND abs(duration_ms) = 1099511627776 AND "
       "log_id % 4 <> 0",
       {}},
      {"runs moved to another workflow, and to none",
       "UPDATE log SET workflow_id = CASE WHEN log_id % 2 = 0 THEN 'a' ELSE NULL END "
       "WHERE workflow_id = 'b' AND log_id % 3 = 0",
       {}},
      {"a workflow renamed", "UPDATE log SET workflow_id = 'b' WHERE workflow_id = '7'", {}},
      {"successes turned into errors and errors back into runs",
       "UPDATE log SET status = CASE status WHEN 'success' THEN 'error' ELSE 'run' END "
       "WHERE log_id % 5 = 0",
       {}},
      {"durations changed and cleared",
       "UPDATE log SET duration_ms = CASE WHEN log_id % 2 = 0 THEN NULL ELSE duration_ms + 3 END "
       "WHERE log_id % 7 = 0 AND abs(duration_ms) < 1000000",
       {}},
      {"log_ids moved", "UPDATE log SET log_id = log_id + 100000 WHERE log_id % 4 = 0", {}},
      {"every run of a workflow deleted", "DELETE FROM log WHERE workflow_id = 'a'", {}},
      {"every run deleted", "DELETE FROM log", {}},
  };
}

TEST_F(LogUpkeep, WorkflowFiguresAreTheQuerysAfterEveryWrite) {
  ASSERT_TRUE(db::log_figures_ready());
  db::Connection c;
  for (const StatsWrite& w : stats_writes()) {
    c.exec(w.sql);
    expect_stats_as_the_query(w.what, w.inexact);
  }
  EXPECT_EQ(c.one("SELECT COUNT(*) AS n FROM log_stats")->at("n"), 0);
}

TEST_F(LogUpkeep, WorkflowFiguresOfRowsWrittenBeforeThemAreCountedIn) {
  const auto writes = stats_writes();
  db::Connection c;
  // These four writes leave no workflow inexact, so the fill must end with usable figures for each
  // of them.
  for (std::size_t i = 0; i < 4; ++i) c.exec(writes[i].sql);
  db::reset_log_figures(true, false);
  EXPECT_FALSE(db::log_figures_ready());
  // Meanwhile the statistics are the table's.
  for (const char* wf : kStatsWorkflows)
    EXPECT_EQ(db::workflow_stats(c, wf), db::counted_workflow_stats(c, wf)) << wf;
  int steps = 0;
  // The step is small because the log is: the four writes leave only 18 rows. The updates take the
  // even log_ids in turn and the inserts add runs at the end; a NULL duration plus 1 stays NULL.
  while (db::fill_log_figures_step(3)) {
    ++steps;
    // Rows below and above the counted part change meanwhile.
    c.run("UPDATE log SET status = 'success', duration_ms = duration_ms + 1 WHERE log_id = ?",
          static_cast<std::int64_t>(steps * 2));
    c.run("INSERT INTO log (workflow_id, status, duration_ms) VALUES ('a', 'error', ?)",
          static_cast<std::int64_t>(steps));
  }
  EXPECT_GT(steps, 3);
  expect_stats_as_the_query("after the fill", {});
}

TEST_F(LogUpkeep, AStartWithCompleteFiguresReadsTheKeptRow) {
  db::Connection c;
  c.exec(stats_writes().front().sql);
  db::init_db();
  ASSERT_TRUE(db::log_figures_ready());  // at once: no check, no rebuild
  // The statistics come from the kept row, not from the table.
  c.exec("UPDATE log_stats SET runs = 1000, ok = 999 WHERE workflow_id = 'a'");
  EXPECT_EQ(db::workflow_stats(c, "a").runs, 1000);
  EXPECT_EQ(db::workflow_stats(c, "a").ok, 999);
  // The first write gives 'a' three finished runs, and the doctored row does not touch the log.
  // The 1000 above can therefore only have come from the kept row.
  EXPECT_EQ(db::counted_workflow_stats(c, "a").runs, 3);
}

}  // namespace
