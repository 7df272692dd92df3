#include "db/upkeep.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "core/log.hpp"

namespace pemrox::db {
namespace {

using Clock = std::chrono::steady_clock;

// Rows per step of filling the keyword index, of counting rows into the figures and of repairing
// interrupted runs: each step holds the write lock a few milliseconds, so runs finishing meanwhile
// wait at most that long.
constexpr std::int64_t kIndexStepRows = 1000;
constexpr std::int64_t kCountStepRows = 5000;
constexpr std::int64_t kRepairStepRows = 5000;
constexpr auto kPauseBetweenSteps = std::chrono::milliseconds(2);
// Pages of index segments merged per step once the index is filled: the many small segments of
// the filling are merged into few, which makes a search over common trigrams several times faster.
constexpr int kMergePages = 100;
// Up to this many log rows the upkeep runs before the agent serves (a few milliseconds).
constexpr std::int64_t kSmallLog = 1000;

constexpr std::int64_t kMaxId = std::numeric_limits<std::int64_t>::max();

std::mutex plan_mutex;
UpkeepPlan plan;
std::atomic<bool> figures_ready{false};
std::atomic<bool> search_trusted{false};
// Interrupted runs below this log_id are still to be repaired; kIndexComplete: none.
std::atomic<std::int64_t> repair_below{kIndexComplete};

std::jthread upkeep_thread;

long long ms_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

std::int64_t schema_version(Connection& c) {
  return c.one("PRAGMA schema_version")->at("schema_version").get<std::int64_t>();
}

// The lowest log_id of the (up to) `rows` newest rows below `below`, if there is any.
std::optional<std::int64_t> step_low(Connection& c, std::int64_t below, std::int64_t rows) {
  const Json low = c.one(
                        "SELECT MIN(log_id) AS low FROM "
                        "(SELECT log_id FROM log WHERE log_id < ? ORDER BY log_id DESC LIMIT ?)",
                        below, rows)
                       ->at("low");
  if (!low.is_number_integer()) return std::nullopt;
  return low.get<std::int64_t>();
}

// The frontier above every row there is: the highest log_id plus one, or complete for an empty
// log. A row at the highest possible log_id is added at once (`add` gets it), having none above.
template <class Add>
std::int64_t frontier_above_all(Connection& c, Add add) {
  const Json last = c.one("SELECT MAX(log_id) AS id FROM log")->at("id");
  if (!last.is_number_integer()) return kIndexComplete;
  const auto id = last.get<std::int64_t>();
  if (id < kMaxId) return id + 1;
  add(id);
  return id;
}

// Adds the rows with a log_id from `low` to `high` to the mark, the totals, the day counts and the
// workflow figures, as the triggers would have on their insert.
void add_counted(Connection& c, std::int64_t low, std::int64_t high) {
  c.run(
      "UPDATE log_mark SET rows = rows + a.n, checksum = checksum + a.s, "
      "last_id = max(last_id, coalesce(a.mx, last_id)) FROM (SELECT COUNT(*) AS n, "
      "COALESCE(SUM(" +
          log_mark_share("l") +
          "), 0) AS s, MAX(l.log_id) AS mx FROM log l WHERE l.log_id >= ? AND l.log_id <= ?) a",
      low, high);
  c.run(
      "UPDATE log_totals SET success_runs = success_runs + a.n, duration_int = duration_int + a.i, "
      "duration_real = duration_real + a.r, inexact_runs = inexact_runs + a.x FROM (SELECT "
      "COUNT(*) AS n, "
      "COALESCE(SUM(CASE WHEN typeof(duration_ms) = 'integer' THEN duration_ms END), 0) AS i, "
      "TOTAL(CASE WHEN typeof(duration_ms) <> 'integer' THEN CAST(duration_ms AS REAL) END) AS r, "
      "COUNT(CASE WHEN typeof(duration_ms) <> 'integer' THEN 1 END) AS x FROM log "
      "WHERE log_id >= ? AND log_id <= ? AND status = 'success' AND duration_ms IS NOT NULL) a",
      low, high);
  c.run(
      "INSERT INTO log_days (workflow_id, day, runs) SELECT workflow_id, substr(started_at, 1, "
      "10), "
      "COUNT(*) FROM log WHERE log_id >= ? AND log_id <= ? AND workflow_id IS NOT NULL AND "
      "typeof(started_at) = 'text' GROUP BY workflow_id, substr(started_at, 1, 10) "
      "ON CONFLICT (workflow_id, day) DO UPDATE SET runs = runs + excluded.runs",
      low, high);
  c.run(log_stats_fill(), low, high);
}

bool repair_interrupted_runs_step(std::int64_t rows) {
  const std::int64_t below = repair_below;
  if (below == kIndexComplete) return false;
  Connection c;
  Transaction tx(c);
  const auto low = step_low(c, below, rows);
  if (!low) {
    repair_below = kIndexComplete;
    tx.commit();
    return false;
  }
  fail_interrupted_runs(c, *low, below - 1);
  tx.commit();
  repair_below = *low;
  return true;
}

// Makes one log index in one write transaction (the only step that reads the whole table under
// the write lock: SQLite builds an index in one statement) and records the schema version when the
// mark is complete, so that the next start knows the change as the agent's own.
void make_index(const LogIndex& index, bool report) {
  const auto t0 = Clock::now();
  try {
    Connection c;
    Transaction tx(c);
    c.exec(index.create);
    if (figures_ready) c.run("UPDATE log_mark SET schema_version = ?", schema_version(c));
    tx.commit();
    if (report) log::info("[DB] log index {} made in {} ms", index.name, ms_since(t0));
  } catch (const Error& e) {
    log::warning("log index not created: {}", e.what());
  }
}

UpkeepPlan current_plan() {
  std::lock_guard lock(plan_mutex);
  return plan;
}

void pause(const std::stop_token& stop) {
  if (stop.stop_possible()) std::this_thread::sleep_for(kPauseBetweenSteps);
}

// The mark checked, or the figures and the keyword index emptied and the figures counted again.
void rebuild_figures(const UpkeepPlan& p, const std::stop_token& stop) {
  bool counted = p.counted && p.start != LogStart::ready;
  bool search = p.search && p.reset_search;
  if (p.counted && p.start == LogStart::check) {
    const auto t0 = Clock::now();
    if (check_log_mark()) {
      log::info("[DB] log mark matches the log table ({} ms): the figures are kept", ms_since(t0));
      counted = false;
      search_trusted = p.search && !p.reset_search;
    } else {
      log::warning("[DB] log mark differs from the log table: the figures are rebuilt");
      search = p.search;
    }
  }
  if (counted || search) reset_log_figures(counted, search);
  // An emptied index reads as incomplete until it is filled.
  if (search) search_trusted = true;
  if (!counted) return;
  const auto t0 = Clock::now();
  bool filled = false;
  while (!stop.stop_requested() && fill_log_figures_step(kCountStepRows)) {
    filled = true;
    pause(stop);
  }
  if (stop.stop_requested()) return;
  figures_ready = true;
  if (filled) log::info("[DB] log figures rebuilt from the log table in {} ms", ms_since(t0));
}

}  // namespace

void set_upkeep_plan(UpkeepPlan p) {
  figures_ready = p.counted && p.start == LogStart::ready;
  search_trusted = p.search && !p.reset_search && !(p.counted && p.start == LogStart::check);
  repair_below = kIndexComplete;
  std::lock_guard lock(plan_mutex);
  plan = std::move(p);
}

std::int64_t upkeep_plan_first_run_id() {
  std::lock_guard lock(plan_mutex);
  return plan.first_run_id;
}

void defer_interrupted_runs(std::int64_t below) { repair_below = below; }

bool log_search_ready(Connection& c) {
  if (!search_trusted) return false;
  try {
    auto row = c.one("SELECT indexed_from FROM log_search_state");
    return row && (*row)["indexed_from"] == kIndexComplete;
  } catch (const Error&) {
    return false;
  }
}

bool log_figures_ready() { return figures_ready; }

std::optional<LogMark> stored_log_mark(Connection& c) {
  auto row = c.one("SELECT counted_from, rows, checksum, last_id FROM log_mark");
  if (!row || (*row)["counted_from"] != kIndexComplete) return std::nullopt;
  return LogMark{(*row)["rows"].get<std::int64_t>(), (*row)["checksum"].get<std::int64_t>(),
                 (*row)["last_id"].get<std::int64_t>()};
}

LogMark recount_log_mark(Connection& c) {
  Statement st = c.prepare("SELECT COUNT(*), COALESCE(SUM(" + log_mark_share("l") +
                           "), 0), MAX(l.log_id) FROM log l");
  st.step();
  return LogMark{st.integer(0), st.integer(1),
                 st.is_null(2) ? std::nullopt : std::optional<std::int64_t>(st.integer(2))};
}

bool check_log_mark() {
  bool matching = false;
  {
    // One read snapshot for both; writers go on meanwhile.
    Connection c;
    c.exec("BEGIN");
    const auto stored = stored_log_mark(c);
    const LogMark counted = recount_log_mark(c);
    c.exec("COMMIT");
    matching = stored && stored->rows == counted.rows && stored->checksum == counted.checksum &&
               (!counted.last_id || (stored->last_id && *counted.last_id <= *stored->last_id));
  }
  if (!matching) return false;
  Connection c;
  Transaction tx(c);
  c.run("UPDATE log_mark SET schema_version = ?", schema_version(c));
  tx.commit();
  figures_ready = true;
  return true;
}

void reset_log_figures(bool counted, bool search) {
  Connection c;
  Transaction tx(c);
  if (counted) {
    c.run("DELETE FROM log_days");
    c.run("DELETE FROM log_stats");
    c.run(
        "INSERT OR REPLACE INTO log_totals (id, success_runs, duration_int, duration_real, "
        "inexact_runs) VALUES (1, 0, 0, 0.0, 0)");
    c.run(
        "INSERT OR REPLACE INTO log_mark (id, counted_from, rows, last_id, checksum, "
        "schema_version) VALUES (1, ?, 0, COALESCE((SELECT MAX(log_id) FROM log), ?), 0, ?)",
        kIndexComplete, kIndexComplete, schema_version(c));
    const std::int64_t from =
        frontier_above_all(c, [&](std::int64_t id) { add_counted(c, id, id); });
    c.run("UPDATE log_mark SET counted_from = ?", from);
    figures_ready = false;
  }
  if (search) {
    c.run("INSERT INTO log_search (log_search) VALUES ('delete-all')");
    const std::int64_t from = frontier_above_all(c, [&](std::int64_t id) {
      c.run(
          "INSERT INTO log_search (rowid, output) SELECT log_id, output FROM log WHERE log_id = ?",
          id);
    });
    c.run("INSERT OR REPLACE INTO log_search_state (id, indexed_from) VALUES (1, ?)", from);
  }
  tx.commit();
}

bool fill_log_figures_step(std::int64_t rows) {
  Connection c;
  Transaction tx(c);
  auto mark = c.one("SELECT counted_from FROM log_mark");
  if (!mark) return false;
  const std::int64_t from = (*mark)["counted_from"].get<std::int64_t>();
  if (from == kIndexComplete) return false;
  const auto low = step_low(c, from, rows);
  if (low) add_counted(c, *low, from - 1);
  c.run("UPDATE log_mark SET counted_from = ?", low ? *low : kIndexComplete);
  tx.commit();
  return low.has_value();
}

bool index_log_search_step(std::int64_t rows) {
  Connection c;
  Transaction tx(c);
  auto state = c.one("SELECT indexed_from FROM log_search_state");
  if (!state || (*state)["indexed_from"] == kIndexComplete) return false;
  const std::int64_t from = (*state)["indexed_from"].get<std::int64_t>();
  const auto low = step_low(c, from, rows);
  if (!low) {
    c.run("UPDATE log_search_state SET indexed_from = ?", kIndexComplete);
    tx.commit();
    return false;
  }
  c.run(
      "INSERT INTO log_search (rowid, output) SELECT log_id, output FROM log "
      "WHERE log_id >= ? AND log_id < ?",
      *low, from);
  c.run("UPDATE log_search_state SET indexed_from = ?", *low);
  tx.commit();
  return true;
}

bool merge_log_search_step(int pages) {
  Connection c;
  Transaction tx(c);
  const std::int64_t before = c.total_changes();
  // A negative budget merges segments of any level, towards one segment.
  c.run("INSERT INTO log_search (log_search, rank) VALUES ('merge', ?)", -pages);
  const bool worked = c.total_changes() - before > 1;
  tx.commit();
  return worked;
}

void run_upkeep(std::stop_token stop) {
  const UpkeepPlan p = current_plan();
  // Before serving (a small log, whose start-up lines stay as they are) the routine steps are not
  // logged: only a rebuild, a check and what failed.
  const bool report = stop.stop_possible();
  if (!p.note.empty() && p.start != LogStart::ready)
    log::warning("[DB] {}", p.note);
  else if (!p.note.empty() && report)
    log::info("[DB] {}", p.note);
  try {
    while (!stop.stop_requested() && repair_interrupted_runs_step(kRepairStepRows)) pause(stop);
  } catch (const std::exception& e) {
    log::error("[DB] interrupted runs not repaired: {}", e.what());
  }
  try {
    rebuild_figures(p, stop);
  } catch (const std::exception& e) {
    log::error("[DB] log figures not built: {}", e.what());
  }
  for (const LogIndex& index : p.indexes) {
    if (stop.stop_requested()) return;
    make_index(index, report);
  }
  if (!p.search) return;
  try {
    bool filled = false;
    const auto t0 = Clock::now();
    while (!stop.stop_requested() && index_log_search_step(kIndexStepRows)) {
      filled = true;
      pause(stop);
    }
    if (filled && report && !stop.stop_requested())
      log::info("[DB] log keyword index filled in {} ms", ms_since(t0));
    while (filled && !stop.stop_requested() && merge_log_search_step(kMergePages)) pause(stop);
  } catch (const std::exception& e) {
    log::error("[DB] log keyword index not filled: {}", e.what());
  }
}

void start_upkeep() {
  stop_upkeep();
  bool small = false;
  {
    Connection c;
    small = c.one("SELECT COUNT(*) AS n FROM (SELECT 1 FROM log LIMIT ?)", kSmallLog + 1)
                ->at("n")
                .get<std::int64_t>() <= kSmallLog;
  }
  if (small)
    run_upkeep();
  else
    upkeep_thread = std::jthread(run_upkeep);
}

void stop_upkeep() {
  if (!upkeep_thread.joinable()) return;
  upkeep_thread.request_stop();
  upkeep_thread.join();
}

}  // namespace pemrox::db
