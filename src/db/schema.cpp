#include "db/schema.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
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
// success durations (and the runs still in "run"); and the runs of one workflow newest first, for
// the keyword search. They change no answer.
constexpr LogIndex kIndexes[] = {
    {"log_started_at",
     "CREATE INDEX IF NOT EXISTS log_started_at ON log (started_at, workflow_id)"},
    {"log_workflow_started",
     "CREATE INDEX IF NOT EXISTS log_workflow_started ON log (workflow_id, started_at)"},
    {"log_status_duration",
     "CREATE INDEX IF NOT EXISTS log_status_duration ON log (status, duration_ms)"},
    {"log_workflow", "CREATE INDEX IF NOT EXISTS log_workflow ON log (workflow_id)"},
};

struct Trigger {
  std::string name;
  std::string sql;  // as the file keeps it: "CREATE TRIGGER name ..."
};

// The keyword index of the log: a trigram index over `output` whose content stays in the log
// table, kept by triggers for the rows at or above `indexed_from`; the rows below it are filled
// in by the background upkeep, newest first, after which `indexed_from` is kIndexComplete.
// The group is made apart so that a library without the full-text module still starts (the
// searches then read the table).
constexpr const char* kSearchTable =
    "CREATE VIRTUAL TABLE IF NOT EXISTS log_search USING fts5(output, content='log', "
    "content_rowid='log_id', tokenize='trigram')";
constexpr const char* kSearchState =
    "CREATE TABLE IF NOT EXISTS log_search_state (id INTEGER PRIMARY KEY CHECK (id = 1), "
    "indexed_from INTEGER NOT NULL)";

std::vector<Trigger> search_triggers() {
  return {
      {"log_search_insert", R"(CREATE TRIGGER log_search_insert AFTER INSERT ON log
WHEN NEW.log_id >= (SELECT indexed_from FROM log_search_state)
BEGIN
  INSERT INTO log_search (rowid, output) VALUES (NEW.log_id, NEW.output);
END)"},
      {"log_search_delete", R"(CREATE TRIGGER log_search_delete AFTER DELETE ON log
WHEN OLD.log_id >= (SELECT indexed_from FROM log_search_state)
BEGIN
  INSERT INTO log_search (log_search, rowid, output) VALUES ('delete', OLD.log_id, OLD.output);
END)"},
      {"log_search_update",
       R"(CREATE TRIGGER log_search_update AFTER UPDATE OF log_id, output ON log
WHEN OLD.log_id IS NOT NEW.log_id OR OLD.output IS NOT NEW.output
BEGIN
  INSERT INTO log_search (log_search, rowid, output) SELECT 'delete', OLD.log_id, OLD.output
    WHERE OLD.log_id >= (SELECT indexed_from FROM log_search_state);
  INSERT INTO log_search (rowid, output) SELECT NEW.log_id, NEW.output
    WHERE NEW.log_id >= (SELECT indexed_from FROM log_search_state);
END)"},
  };
}

// The mark of the log, kept by triggers with the figures below: how many rows it counts, the
// highest log_id ever written and the sum of every counted row's share (log_mark_share), over the
// rows at or above `counted_from` (kIndexComplete once every row is counted); and the schema
// version of the file when the agent last changed its schema or checked the mark. A start whose
// mark is complete, whose schema version is unchanged and below whose last log_id no row lies
// knows that every write of the log since went through the triggers.
constexpr const char* kMarkTable =
    "CREATE TABLE IF NOT EXISTS log_mark (id INTEGER PRIMARY KEY CHECK (id = 1), "
    "counted_from INTEGER NOT NULL, rows INTEGER NOT NULL, last_id INTEGER NOT NULL, "
    "checksum INTEGER NOT NULL, schema_version INTEGER NOT NULL)";

// Whether row R (OLD or NEW) is counted by the mark and the figures yet.
std::string counted_yet(std::string_view r) {
  return fmt::format("{}.log_id >= (SELECT counted_from FROM log_mark)", r);
}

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
  return fmt::format("({0}.status = 'success' AND {0}.duration_ms IS NOT NULL AND {1})", r,
                     counted_yet(r));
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
std::vector<Trigger> log_triggers(std::string_view name, std::string_view columns,
                                  std::string (*counts)(std::string_view),
                                  std::string_view on_insert, std::string_view on_delete,
                                  std::string_view on_update) {
  const auto trigger = [&](std::string_view event, std::string_view when, std::string_view body) {
    const std::string n = fmt::format("{}_{}", name, event);
    return Trigger{n, fmt::format("CREATE TRIGGER {} AFTER {} ON log WHEN {} BEGIN {} END", n,
                                  event == "update"   ? fmt::format("UPDATE OF {}", columns)
                                  : event == "insert" ? std::string("INSERT")
                                                      : std::string("DELETE"),
                                  when, body)};
  };
  return {
      trigger("insert", counts("NEW"), on_insert),
      trigger("delete", counts("OLD"), on_delete),
      trigger("update", counts("OLD") + " OR " + counts("NEW"), on_update),
  };
}

std::vector<Trigger> totals_triggers() {
  const auto set = [](bool old_row, bool new_row) {
    return fmt::format("UPDATE log_totals SET {};", totals_update(old_row, new_row));
  };
  return log_triggers("log_totals", "status, duration_ms, log_id", counted, set(false, true),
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
  return fmt::format("({0}.workflow_id IS NOT NULL AND typeof({0}.started_at) = 'text' AND {1})", r,
                     counted_yet(r));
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

std::vector<Trigger> days_triggers() {
  return log_triggers("log_days", "workflow_id, started_at, log_id", in_a_day, day_add("NEW"),
                      day_remove("OLD"), day_remove("OLD") + " " + day_add("NEW"));
}

// The figures of each workflow's finished runs (status 'success' or 'error'), kept by triggers:
// how many there are, how many succeeded, and of their durations how many are not null, the sum and
// the sum of the magnitudes of the integer ones within +-2^40 ms, and how many are not such an
// integer. While no duration is of the last kind and the magnitudes stay within 2^53, SQL's AVG
// adds every duration exactly, so the mean is the integer sum over the count to the last bit; a
// workflow whose figures leave that range is read from the table.
constexpr const char* kStatsTable =
    "CREATE TABLE IF NOT EXISTS log_stats (workflow_id TEXT PRIMARY KEY NOT NULL, "
    "runs INTEGER NOT NULL, ok INTEGER NOT NULL, duration_count INTEGER NOT NULL, "
    "duration_int INTEGER NOT NULL, duration_abs INTEGER NOT NULL, inexact_runs INTEGER NOT NULL) "
    "WITHOUT ROWID";

constexpr const char* kStatsFigures[] = {"runs",         "ok",           "duration_count",
                                         "duration_int", "duration_abs", "inexact_runs"};

// What row R adds to one figure, as SQL over its columns.
std::string stats_share(std::string_view r, std::string_view figure) {
  const std::string exact = fmt::format(
      "(typeof({0}.duration_ms) = 'integer' AND {0}.duration_ms BETWEEN -1099511627776 AND "
      "1099511627776)",
      r);
  if (figure == "runs") return "1";
  if (figure == "ok") return fmt::format("(CASE WHEN {}.status = 'success' THEN 1 ELSE 0 END)", r);
  if (figure == "duration_count")
    return fmt::format("(CASE WHEN {}.duration_ms IS NOT NULL THEN 1 ELSE 0 END)", r);
  if (figure == "duration_int")
    return fmt::format("(CASE WHEN {} THEN {}.duration_ms ELSE 0 END)", exact, r);
  if (figure == "duration_abs")
    return fmt::format("(CASE WHEN {} THEN abs({}.duration_ms) ELSE 0 END)", exact, r);
  return fmt::format("(CASE WHEN {0}.duration_ms IS NOT NULL AND NOT {1} THEN 1 ELSE 0 END)", r,
                     exact);
}

// Whether row R is a finished run of a workflow (a text: the statistics look a workflow up by one).
std::string finished_run(std::string_view r) {
  return fmt::format("(typeof({0}.workflow_id) = 'text' AND {0}.status IN ('success', 'error'))",
                     r);
}
std::string in_stats(std::string_view r) {
  return fmt::format("({} AND {})", finished_run(r), counted_yet(r));
}

// Adds the rows that `rows` selects (as R) to their workflows' figures, each summed by `sum`.
std::string stats_add(std::string_view r, std::string_view sum, std::string_view rows) {
  std::string columns = "workflow_id", values = fmt::format("{}.workflow_id", r), set;
  for (const char* f : kStatsFigures) {
    columns += fmt::format(", {}", f);
    values += fmt::format(", {}", fmt::format(fmt::runtime(sum), stats_share(r, f)));
    set += fmt::format("{0}{1} = {1} + excluded.{1}", set.empty() ? "" : ", ", f);
  }
  return fmt::format(
      "INSERT INTO log_stats ({}) SELECT {} {} ON CONFLICT (workflow_id) DO UPDATE SET {};",
      columns, values, rows, set);
}

// Takes row R out of its workflow's figures (the workflow's row goes with its last run).
std::string stats_remove(std::string_view r) {
  const std::string key = fmt::format("{} AND workflow_id = {}.workflow_id", in_stats(r), r);
  std::string set;
  for (const char* f : kStatsFigures)
    set += fmt::format("{0}{1} = {1} - {2}", set.empty() ? "" : ", ", f, stats_share(r, f));
  return fmt::format(
      "DELETE FROM log_stats WHERE {0} AND runs <= 1; UPDATE log_stats SET {1} "
      "WHERE {0};",
      key, set);
}

std::vector<Trigger> stats_triggers() {
  const auto add = [](std::string_view r) {
    return stats_add(r, "{}", fmt::format("WHERE {}", in_stats(r)));
  };
  return log_triggers("log_stats", "workflow_id, status, duration_ms, log_id", in_stats, add("NEW"),
                      stats_remove("OLD"), stats_remove("OLD") + " " + add("NEW"));
}

// The mark follows every row: the last log_id of every insert, the count and the checksum of the
// rows at or above the frontier.
std::vector<Trigger> mark_triggers() {
  // The assignments that take row OLD out and put row NEW in (either may be absent).
  const auto set = [](bool old_row, bool new_row) {
    std::string rows = "rows = rows", sum = "checksum = checksum";
    const auto part = [&](std::string_view r, std::string_view sign) {
      rows += fmt::format(" {} ({}.log_id >= counted_from)", sign, r);
      sum += fmt::format(" {} CASE WHEN {}.log_id >= counted_from THEN {} ELSE 0 END", sign, r,
                         log_mark_share(r));
    };
    if (old_row) part("OLD", "-");
    if (new_row) part("NEW", "+");
    return (new_row ? std::string("last_id = max(last_id, NEW.log_id), ") : std::string()) + rows +
           ", " + sum;
  };
  return {
      {"log_mark_insert",
       fmt::format("CREATE TRIGGER log_mark_insert AFTER INSERT ON log BEGIN UPDATE log_mark SET "
                   "{}; END",
                   set(false, true))},
      {"log_mark_delete",
       fmt::format("CREATE TRIGGER log_mark_delete AFTER DELETE ON log BEGIN UPDATE log_mark SET "
                   "{}; END",
                   set(true, false))},
      {"log_mark_update",
       fmt::format("CREATE TRIGGER log_mark_update AFTER UPDATE OF log_id, workflow_id, status, "
                   "started_at, duration_ms, output ON log BEGIN UPDATE log_mark SET {}; END",
                   set(true, true))},
  };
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

bool exists(Connection& c, std::string_view type, std::string_view name) {
  return c.one("SELECT 1 FROM sqlite_master WHERE type = ? AND name = ?", type, name).has_value();
}

// Makes table NAME when it is missing; true when it had to.
bool make_table(Connection& c, std::string_view name, const char* create) {
  if (exists(c, "table", name)) return false;
  c.exec(create);
  return true;
}

// Makes each trigger as given, replacing one of its name that reads otherwise; true when any had
// to be made: the rows written meanwhile went past it.
bool make_triggers(Connection& c, const std::vector<Trigger>& triggers) {
  bool made = false;
  for (const Trigger& t : triggers) {
    auto row = c.one("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?", t.name);
    if (row && (*row)["sql"] == t.sql) continue;
    c.exec(fmt::format("DROP TRIGGER IF EXISTS \"{}\"", t.name));
    c.exec(t.sql);
    made = true;
  }
  return made;
}

// Runs a part of the schema as one group: all of it or, on a failure, none (logged); false then.
bool run_group(Connection& c, const char* what, const std::function<void()>& statements) {
  c.exec("SAVEPOINT schema_group");
  try {
    statements();
    c.exec("RELEASE schema_group");
    return true;
  } catch (const Error& e) {
    c.exec("ROLLBACK TO schema_group; RELEASE schema_group");
    log::warning("{} not created: {}", what, e.what());
    return false;
  }
}

std::int64_t schema_version(Connection& c) {
  return c.one("PRAGMA schema_version")->at("schema_version").get<std::int64_t>();
}

// The log's highest log_id, if it has a row.
std::optional<std::int64_t> last_log_id(Connection& c) {
  const Json v = c.one("SELECT MAX(log_id) AS id FROM log")->at("id");
  if (!v.is_number_integer()) return std::nullopt;
  return v.get<std::int64_t>();
}

// What the start makes of the mark: whether the figures are those of the log as they stand.
// Sets `rows_past` when rows were written past every trigger (the keyword index's too).
LogStart judge_mark(Connection& c, bool made, std::int64_t version_before,
                    std::optional<std::int64_t> last, std::string& why, bool& rows_past) {
  rows_past = false;
  const auto mark = c.one("SELECT counted_from, last_id, schema_version FROM log_mark");
  if (made || !mark) {
    why = "the log was written without the triggers that keep them";
    return LogStart::rebuild;
  }
  if ((*mark)["counted_from"] != kIndexComplete) {
    why = "their building was cut short";
    return LogStart::rebuild;
  }
  if (last && *last > (*mark)["last_id"].get<std::int64_t>()) {
    why = "rows were added without the triggers";
    rows_past = true;
    return LogStart::rebuild;
  }
  if ((*mark)["schema_version"] != version_before) {
    why = "the schema of the file changed while the agent was stopped";
    return LogStart::check;
  }
  return LogStart::ready;
}

bool index_exists(Connection& c, std::string_view name) { return exists(c, "index", name); }

}  // namespace

std::span<const LogIndex> log_indexes() { return kIndexes; }

std::string log_stats_fill() {
  return stats_add("l", "SUM({})",
                   fmt::format("FROM log l WHERE l.log_id >= ?1 AND l.log_id <= ?2 AND {} GROUP BY "
                               "l.workflow_id",
                               finished_run("l")));
}

std::string log_mark_share(std::string_view r) {
  // A few characters and lengths of each field the figures and the keyword index read, mixed
  // with the log_id so that fields moved between rows show too; each step stays far inside 64-bit
  // integers, a share inside (-2^32, 2^32), so the sum over 2^31 rows cannot overflow.
  return fmt::format(
      "(((({0}.log_id % 2147483629) + 1) * (("
      "coalesce(length({0}.workflow_id), -1) * 131 + coalesce(unicode({0}.workflow_id), 0) * 7919 "
      "+ coalesce(unicode(substr({0}.workflow_id, -1)), 0) * 104729 "
      "+ coalesce(unicode(substr({0}.workflow_id, -2)), 0) * 15485863 "
      "+ coalesce(length({0}.status), -1) * 31 + coalesce(unicode({0}.status), 0) * 1299709 "
      "+ coalesce(CAST(replace(replace(replace({0}.started_at, '-', ''), ' ', ''), ':', '') "
      "AS INTEGER) % 1000000007, 0) * 3 + coalesce(length({0}.started_at), -1) * 257 "
      "+ coalesce(CAST({0}.duration_ms * 1024 AS INTEGER) % 1000000007, -1) * 17 "
      "+ coalesce(length({0}.output), -1) * 65537) % 2147483587 + 1)) % 4294967291)",
      r);
}

void init_db() {
  Connection c;
  c.exec("BEGIN");
  const std::int64_t version_before = schema_version(c);
  for (const Table& t : kTables) {
    c.exec(t.create);
    log::info("{}", t.ready_line);
  }
  UpkeepPlan plan;
  const auto last = last_log_id(c);
  // This process's runs come after every row there is.
  plan.first_run_id = last ? (*last < std::numeric_limits<std::int64_t>::max() ? *last + 1 : *last)
                           : kIndexComplete;
  for (const LogIndex& index : kIndexes)
    if (!index_exists(c, index.name)) plan.indexes.push_back(index);

  bool search_made = false;
  plan.search = run_group(c, "log keyword index", [&] {
    if (!log_has(c, {"log_id", "output"})) throw Error("the log table has no output column");
    search_made = make_table(c, "log_search", kSearchTable);
    search_made = make_table(c, "log_search_state", kSearchState) || search_made;
    search_made = make_triggers(c, search_triggers()) || search_made;
  });
  // Without its state row, or over rows written past its triggers, the index is emptied and
  // filled again from the newest row down.
  plan.reset_search = plan.search && (search_made || !c.one("SELECT 1 FROM log_search_state"));

  bool counted_made = false;
  plan.counted = run_group(c, "log mark, totals, day counts and workflow figures", [&] {
    if (!log_has(c, {"log_id", "status", "duration_ms", "output"}) ||
        !log_column_is_text(c, "workflow_id") || !log_column_is_text(c, "started_at"))
      throw Error(
          "the log table has no status, duration_ms or output column, or no text workflow_id "
          "or started_at column");
    counted_made = make_table(c, "log_mark", kMarkTable);
    counted_made = make_table(c, "log_totals", kTotalsTable) || counted_made;
    counted_made = make_table(c, "log_days", kDaysTable) || counted_made;
    counted_made = make_table(c, "log_stats", kStatsTable) || counted_made;
    for (const auto& triggers :
         {mark_triggers(), totals_triggers(), days_triggers(), stats_triggers()})
      counted_made = make_triggers(c, triggers) || counted_made;
  });
  if (plan.counted) {
    std::string why;
    bool rows_past = false;
    plan.start = judge_mark(c, counted_made, version_before, last, why, rows_past);
    if (rows_past) plan.reset_search = plan.search;
    if (plan.start == LogStart::ready) {
      // The schema changes made here are the agent's own.
      c.run("UPDATE log_mark SET schema_version = ?", schema_version(c));
      plan.note = "log figures kept from the last run";
    } else if (last) {  // over an empty log they are simply made
      plan.note =
          fmt::format("log figures to be {} the log table: {}",
                      plan.start == LogStart::check ? "checked against" : "rebuilt from", why);
    }
  }
  c.exec("COMMIT");
  set_upkeep_plan(std::move(plan));
  log::info("READY >> DB 적용 완료");
}

void fail_interrupted_runs(Connection& c, std::int64_t low, std::int64_t high) {
  c.run(
      "UPDATE log SET status = 'error', output = ? WHERE status = 'run' AND log_id >= ? "
      "AND log_id <= ?",
      R"({"type": "message", "message": "로컬 서버가 중단되었습니다."})", low, high);
}

void db_log_check() {
  Connection c;
  Transaction tx(c);
  // Through the status index the runs of every earlier process are found at once; without it
  // (a log of an older build, until the upkeep has made the index) only this process's runs are,
  // and the upkeep repairs the others newest first.
  const std::int64_t first = upkeep_plan_first_run_id();
  if (index_exists(c, "log_status_duration") || first == kIndexComplete)
    fail_interrupted_runs(c, kIndexComplete, std::numeric_limits<std::int64_t>::max());
  else {
    fail_interrupted_runs(c, first, std::numeric_limits<std::int64_t>::max());
    defer_interrupted_runs(first);
  }
  // Every run lives inside the agent, so none holds a slot any more.
  c.run("UPDATE worker SET is_locked = 0, lock_session = NULL WHERE is_locked != 0");
  tx.commit();
}

}  // namespace pemrox::db
