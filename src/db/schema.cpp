#include "db/schema.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "db/db.hpp"
#include "db/upkeep.hpp"

namespace pemrox::db {
namespace {

struct Table {
  const char* create;
  const char* ready_line;
};

// Column order, declared types and defaults are part of the file format: readers take rows by
// position, and files made by older builds keep their layout.
constexpr Table kTables[] = {
    {R"(CREATE TABLE IF NOT EXISTS workflow (
    workflow_id TEXT PRIMARY KEY,
    type TEXT NOT NULL,
    name TEXT NOT NULL,
    "desc" TEXT,
    scripts TEXT NOT NULL,
    tag TEXT,
    params TEXT,
    schedule_id INTEGER,
    avg_runtime REAL DEFAULT 0,
    success_rate REAL DEFAULT 0,
    total_runs INTEGER DEFAULT 0,
    last_runtime TEXT,
    approval_points TEXT
))",
     "READY >> 워크플로우 DB 준비 완료"},
    {R"(CREATE TABLE IF NOT EXISTS approval (
    approval_id INTEGER PRIMARY KEY AUTOINCREMENT,
    log_id INTEGER,
    workflow_id TEXT,
    step_index INTEGER,
    step_name TEXT,
    status TEXT DEFAULT 'pending', -- pending/approved/rejected
    title TEXT,
    description TEXT,
    intermediate_data TEXT, -- intermediate result saved as JSON
    created_at TEXT,
    responded_at TEXT
))",
     "READY >> 휴먼인더루프 DB 준비 완료"},
    {R"(CREATE TABLE IF NOT EXISTS log (
    log_id INTEGER PRIMARY KEY AUTOINCREMENT,
    worker_id TEXT,
    workflow_id TEXT,
    session_id TEXT,
    started_at TEXT,
    finished_at TEXT,
    duration_ms INTEGER,
    status TEXT,
    contents TEXT,
    output TEXT,
    saved INTEGER DEFAULT 0
))",
     "READY >> 로그 DB 준비 완료"},
    {R"(CREATE TABLE IF NOT EXISTS schedule (
    schedule_id INTEGER PRIMARY KEY AUTOINCREMENT,
    workflow_id TEXT NOT NULL,
    is_active INTEGER DEFAULT 1,
    is_recover INTEGER DEFAULT 0,
    frequency TEXT NOT NULL, -- daily, weekly, monthly, custom
    run_hour INTEGER,
    run_minute INTEGER,
    cron_expr TEXT,
    day_of_week TEXT,
    day_of_month INTEGER,
    run_count INTEGER DEFAULT 0,
    last_run TIMESTAMP,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
))",
     "READY >> 스케줄 DB 준비 완료"},
    {R"(CREATE TABLE IF NOT EXISTS worker (
    worker_id TEXT PRIMARY KEY,
    type TEXT,
    name TEXT,
    user_id INTEGER,
    team_id INTEGER,
    is_locked INTEGER,
    lock_session TEXT,
    lock_datetime TIMESTAMP,
    is_allocate INTEGER,
    allocate_user_id INTEGER,
    is_active INTEGER,
    time_used INTEGER,
    time_limit INTEGER,
    last_run_datetime TIMESTAMP
))",
     "READY >> 워커 DB 준비 완료"},
    {R"(CREATE TABLE IF NOT EXISTS notification (
    notification_id INTEGER PRIMARY KEY AUTOINCREMENT,
    type TEXT,
    message TEXT,
    action_type TEXT,
    action_target TEXT,
    created_at TIMESTAMP DEFAULT (datetime('now', 'localtime')),
    is_read INTEGER DEFAULT 0,
    read_at TEXT
))",
     "READY >> 알림 DB 준비 완료"},
    {R"(CREATE TABLE IF NOT EXISTS reminder_rule (
    rule_id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    is_active INTEGER DEFAULT 1,
    trigger_on TEXT NOT NULL,
    app TEXT NOT NULL,
    delay_minutes INTEGER NOT NULL,
    message_template TEXT,
    created_at TIMESTAMP DEFAULT (datetime('now', 'localtime')),
    updated_at TIMESTAMP DEFAULT (datetime('now', 'localtime'))
))",
     "READY >> 알림 규칙 DB 준비 완료"},
    {R"(CREATE TABLE IF NOT EXISTS reminder (
    reminder_id INTEGER PRIMARY KEY AUTOINCREMENT,
    rule_id INTEGER NOT NULL,
    workflow_id TEXT NOT NULL,
    log_id INTEGER,
    app TEXT NOT NULL,
    message TEXT NOT NULL,
    scheduled_at TIMESTAMP NOT NULL,
    sent_at TIMESTAMP,
    status TEXT DEFAULT 'pending',
    error_message TEXT,
    created_at TIMESTAMP DEFAULT (datetime('now', 'localtime'))
))",
     "READY >> 리마인더 DB 준비 완료"},
};

// Read paths of the log queries and the dashboard over a large log: time ranges of started_at
// (with the workflow for the join), time ranges per workflow for the count series, and the
// success durations; and the runs of one workflow newest first, for the keyword search. They
// change no answer.
constexpr const char* kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS log_started_at ON log (started_at, workflow_id)",
    "CREATE INDEX IF NOT EXISTS log_workflow_started ON log (workflow_id, started_at)",
    "CREATE INDEX IF NOT EXISTS log_status_duration ON log (status, duration_ms)",
    "CREATE INDEX IF NOT EXISTS log_workflow ON log (workflow_id)",
};

// The keyword index of the log: a trigram index over `output` whose content stays in the log
// table, kept by triggers for the rows at or above `indexed_from`; the rows below it are filled
// in by the background upkeep, newest first, after which `indexed_from` is kIndexComplete.
// Every statement here is in its own group so that a library without the full-text module still
// starts (the searches then read the table).
constexpr const char* kSearchIndex[] = {
    "CREATE VIRTUAL TABLE IF NOT EXISTS log_search USING fts5(output, content='log', "
    "content_rowid='log_id', tokenize='trigram')",
    "CREATE TABLE IF NOT EXISTS log_search_state (id INTEGER PRIMARY KEY CHECK (id = 1), "
    "indexed_from INTEGER NOT NULL)",
    R"(CREATE TRIGGER IF NOT EXISTS log_search_insert AFTER INSERT ON log
WHEN NEW.log_id >= (SELECT indexed_from FROM log_search_state)
BEGIN
  INSERT INTO log_search (rowid, output) VALUES (NEW.log_id, NEW.output);
END)",
    R"(CREATE TRIGGER IF NOT EXISTS log_search_delete AFTER DELETE ON log
WHEN OLD.log_id >= (SELECT indexed_from FROM log_search_state)
BEGIN
  INSERT INTO log_search (log_search, rowid, output) VALUES ('delete', OLD.log_id, OLD.output);
END)",
    R"(CREATE TRIGGER IF NOT EXISTS log_search_update AFTER UPDATE OF log_id, output ON log
WHEN OLD.log_id IS NOT NEW.log_id OR OLD.output IS NOT NEW.output
BEGIN
  INSERT INTO log_search (log_search, rowid, output) SELECT 'delete', OLD.log_id, OLD.output
    WHERE OLD.log_id >= (SELECT indexed_from FROM log_search_state);
  INSERT INTO log_search (rowid, output) SELECT NEW.log_id, NEW.output
    WHERE NEW.log_id >= (SELECT indexed_from FROM log_search_state);
END)",
};

// The all-time figures of successful runs with a duration, kept as running totals by triggers:
// their count, the sum of the integer durations and, apart, the sum and count of the others, so
// that the sum reads as an integer exactly when SQL's SUM would.
constexpr const char* kTotalsTable =
    "CREATE TABLE IF NOT EXISTS log_totals (id INTEGER PRIMARY KEY CHECK (id = 1), "
    "success_runs INTEGER NOT NULL, duration_int INTEGER NOT NULL, duration_real REAL NOT NULL, "
    "inexact_runs INTEGER NOT NULL)";

constexpr const char* kTotals[] = {"success_runs", "duration_int", "duration_real", "inexact_runs"};

// Whether row R (OLD or NEW) counts, and what it adds to one total, as SQL over its columns.
std::string counted(std::string_view r) {
  return fmt::format("({0}.status = 'success' AND {0}.duration_ms IS NOT NULL)", r);
}
std::string share(std::string_view r, std::string_view total) {
  const std::string c = counted(r);
  const std::string exact = fmt::format("typeof({}.duration_ms) = 'integer'", r);
  if (total == "success_runs") return fmt::format("(CASE WHEN {} THEN 1 ELSE 0 END)", c);
  if (total == "duration_int")
    return fmt::format("(CASE WHEN {} AND {} THEN {}.duration_ms ELSE 0 END)", c, exact, r);
  if (total == "duration_real")
    return fmt::format("(CASE WHEN {} AND NOT {} THEN CAST({}.duration_ms AS REAL) ELSE 0.0 END)",
                       c, exact, r);
  return fmt::format("(CASE WHEN {} AND NOT {} THEN 1 ELSE 0 END)", c, exact);
}

// The assignments of an UPDATE of log_totals that takes the old row out and puts the new one in.
std::string totals_update(bool old_row, bool new_row) {
  std::string out;
  for (const char* total : kTotals) {
    out += fmt::format("{}{} = {}", out.empty() ? "" : ", ", total, total);
    if (old_row) out += " - " + share("OLD", total);
    if (new_row) out += " + " + share("NEW", total);
  }
  return out;
}

// The three triggers NAME_insert, NAME_delete and NAME_update that keep a table of figures over
// the log: each fires when the row it sees counts (`counts` of OLD or NEW), an update only when it
// sets one of `columns`; the bodies are a list of statements.
std::vector<std::string> log_triggers(std::string_view name, std::string_view columns,
                                      std::string (*counts)(std::string_view),
                                      std::string_view on_insert, std::string_view on_delete,
                                      std::string_view on_update) {
  return {
      fmt::format("CREATE TRIGGER IF NOT EXISTS {}_insert AFTER INSERT ON log WHEN {} BEGIN {} END",
                  name, counts("NEW"), on_insert),
      fmt::format("CREATE TRIGGER IF NOT EXISTS {}_delete AFTER DELETE ON log WHEN {} BEGIN {} END",
                  name, counts("OLD"), on_delete),
      fmt::format("CREATE TRIGGER IF NOT EXISTS {}_update AFTER UPDATE OF {} ON log WHEN {} OR {} "
                  "BEGIN {} END",
                  name, columns, counts("OLD"), counts("NEW"), on_update),
  };
}

std::vector<std::string> totals_triggers() {
  const auto set = [](bool old_row, bool new_row) {
    return fmt::format("UPDATE log_totals SET {};", totals_update(old_row, new_row));
  };
  return log_triggers("log_totals", "status, duration_ms", counted, set(false, true),
                      set(true, false), set(true, true));
}

// The runs started on each day, per workflow, kept by triggers: a run whose start is a text
// counts under its first ten characters. For two bounds of exactly ten characters ("YYYY-MM-DD")
// `started_at >= bound` and `substr(started_at, 1, 10) >= bound` agree for every text (the prefix
// holds every character the comparison reads), so a count over whole days is a sum of these.
// A run with no workflow or a start that is not a text is in no day (it is in no range either).
constexpr const char* kDaysTable =
    "CREATE TABLE IF NOT EXISTS log_days (workflow_id TEXT NOT NULL, day TEXT NOT NULL, "
    "runs INTEGER NOT NULL, PRIMARY KEY (workflow_id, day)) WITHOUT ROWID";

std::string in_a_day(std::string_view r) {
  return fmt::format("({0}.workflow_id IS NOT NULL AND typeof({0}.started_at) = 'text')", r);
}
std::string day_key(std::string_view r) {
  return fmt::format("workflow_id = {0}.workflow_id AND day = substr({0}.started_at, 1, 10)", r);
}
// Adds row R to its day, or takes it out (the day's row goes with its last run); nothing when R is
// in no day.
std::string day_add(std::string_view r) {
  return fmt::format(
      "INSERT INTO log_days (workflow_id, day, runs) SELECT {0}.workflow_id, "
      "substr({0}.started_at, 1, 10), 1 WHERE {1} "
      "ON CONFLICT (workflow_id, day) DO UPDATE SET runs = runs + 1;",
      r, in_a_day(r));
}
std::string day_remove(std::string_view r) {
  return fmt::format(
      "DELETE FROM log_days WHERE {0} AND {1} AND runs <= 1; "
      "UPDATE log_days SET runs = runs - 1 WHERE {0} AND {1};",
      in_a_day(r), day_key(r));
}

std::vector<std::string> days_triggers() {
  return log_triggers("log_days", "workflow_id, started_at", in_a_day, day_add("NEW"),
                      day_remove("OLD"), day_remove("OLD") + " " + day_add("NEW"));
}

// Whether the log table (of whatever layout) has these columns: triggers over a missing column are
// made without complaint and fail every later write of the table.
bool log_has(Connection& c, std::initializer_list<std::string_view> columns) {
  std::vector<std::string> have;
  for (const Json& col : c.all("PRAGMA table_info(log)"))
    have.push_back(col["name"].get<std::string>());
  for (std::string_view want : columns)
    if (std::find(have.begin(), have.end(), want) == have.end()) return false;
  return true;
}

// Whether the log table's column COLUMN is declared TEXT: the day counts compare and join its
// values as a TEXT column of their own does.
bool log_column_is_text(Connection& c, std::string_view column) {
  for (const Json& col : c.all("PRAGMA table_info(log)"))
    if (col["name"] == column) return col["type"].is_string() && col["type"] == "TEXT";
  return false;
}

// Runs a part of the schema as one group: all of it or, on a failure, none (logged).
void run_group(Connection& c, const char* what, const std::function<void()>& statements) {
  c.exec("SAVEPOINT schema_group");
  try {
    statements();
    c.exec("RELEASE schema_group");
  } catch (const Error& e) {
    c.exec("ROLLBACK TO schema_group; RELEASE schema_group");
    log::warning("{} not created: {}", what, e.what());
  }
}

}  // namespace

void init_db() {
  // The day counts of this file are used once the upkeep has checked them.
  forget_log_days();
  Connection c;
  c.exec("BEGIN");
  for (const Table& t : kTables) {
    c.exec(t.create);
    log::info("{}", t.ready_line);
  }
  // A log table of an older layout may lack a column; it is then read without the index.
  for (const char* index : kIndexes) {
    try {
      c.exec(index);
    } catch (const Error& e) {
      log::warning("log index not created: {}", e.what());
    }
  }
  run_group(c, "log keyword index", [&] {
    if (!log_has(c, {"log_id", "output"})) throw Error("the log table has no output column");
    for (const char* sql : kSearchIndex) c.exec(sql);
    // Without its state row the index is emptied and filled again from the newest row down.
    if (!c.one("SELECT 1 FROM log_search_state")) {
      c.run("INSERT INTO log_search (log_search) VALUES ('delete-all')");
      c.run(
          "INSERT INTO log_search_state (id, indexed_from) "
          "SELECT 1, CASE WHEN MAX(log_id) IS NULL THEN ? ELSE MAX(log_id) + 1 END FROM log",
          kIndexComplete);
    }
  });
  run_group(c, "log totals", [&] {
    if (!log_has(c, {"status", "duration_ms"}))
      throw Error("the log table has no status or duration_ms column");
    c.exec(kTotalsTable);
    for (const std::string& t : totals_triggers()) c.exec(t);
    // Over an empty log they start at zero; over rows of an older build the background upkeep
    // counts them (the dashboard reads the table until then).
    c.run(
        "INSERT INTO log_totals (id, success_runs, duration_int, duration_real, inexact_runs) "
        "SELECT 1, 0, 0, 0.0, 0 WHERE NOT EXISTS (SELECT 1 FROM log_totals) "
        "AND NOT EXISTS (SELECT 1 FROM log)");
  });
  run_group(c, "log day counts", [&] {
    if (!log_column_is_text(c, "workflow_id") || !log_column_is_text(c, "started_at"))
      throw Error("the log table has no text workflow_id or started_at column");
    c.exec(kDaysTable);
    for (const std::string& t : days_triggers()) c.exec(t);
  });
  c.exec("COMMIT");
  log::info("READY >> DB 적용 완료");
}

void db_log_check() {
  Connection c;
  Transaction tx(c);
  c.run("UPDATE log SET status = 'error', output = ? WHERE status = 'run'",
        R"({"type": "message", "message": "로컬 서버가 중단되었습니다."})");
  // Every run lives inside the agent, so none holds a slot any more.
  c.run("UPDATE worker SET is_locked = 0, lock_session = NULL WHERE is_locked != 0");
  tx.commit();
}

}  // namespace pemrox::db
