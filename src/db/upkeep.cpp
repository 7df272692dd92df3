#include "db/upkeep.hpp"

#include <chrono>
#include <cmath>
#include <optional>
#include <thread>

#include "core/log.hpp"

namespace pemrox::db {
namespace {

// Rows per step of filling the keyword index: each step holds the write lock a few milliseconds,
// so runs finishing meanwhile wait at most that long.
constexpr std::int64_t kIndexStepRows = 1000;
constexpr auto kPauseBetweenSteps = std::chrono::milliseconds(2);
// Pages of index segments merged per step once the index is filled: the many small segments of
// the filling are merged into few, which makes a search over common trigrams several times faster.
constexpr int kMergePages = 100;

struct Totals {
  std::int64_t success_runs = 0;
  std::int64_t duration_int = 0;
  double duration_real = 0;
  std::int64_t inexact_runs = 0;
};

bool same(const Totals& a, const Totals& b) {
  // The non-integer sum is kept by additions and subtractions in another order than a recount.
  const double tolerance = 1e-9 * std::max(1.0, std::fabs(b.duration_real));
  return a.success_runs == b.success_runs && a.duration_int == b.duration_int &&
         a.inexact_runs == b.inexact_runs &&
         std::fabs(a.duration_real - b.duration_real) <= tolerance;
}

Totals read_totals(Statement& st) {
  return Totals{st.integer(0), st.integer(1), st.real(2), st.integer(3)};
}

std::optional<Totals> stored_totals(Connection& c) {
  Statement st =
      c.prepare("SELECT success_runs, duration_int, duration_real, inexact_runs FROM log_totals");
  if (!st.step()) return std::nullopt;
  return read_totals(st);
}

Totals recount_totals(Connection& c) {
  Statement st = c.prepare(
      "SELECT COUNT(*), "
      "COALESCE(SUM(CASE WHEN typeof(duration_ms) = 'integer' THEN duration_ms END), 0), "
      "TOTAL(CASE WHEN typeof(duration_ms) <> 'integer' THEN CAST(duration_ms AS REAL) END), "
      "COUNT(CASE WHEN typeof(duration_ms) <> 'integer' THEN 1 END) "
      "FROM log WHERE status = 'success' AND duration_ms IS NOT NULL");
  st.step();
  return read_totals(st);
}

std::jthread upkeep_thread;

void upkeep(std::stop_token stop) {
  try {
    if (check_log_totals()) log::warning("[DB] log totals rebuilt from the log table");
  } catch (const std::exception& e) {
    log::error("[DB] log totals not checked: {}", e.what());
  }
  try {
    bool filled = false;
    while (!stop.stop_requested() && index_log_search_step(kIndexStepRows)) {
      filled = true;
      std::this_thread::sleep_for(kPauseBetweenSteps);
    }
    while (filled && !stop.stop_requested() && merge_log_search_step(kMergePages))
      std::this_thread::sleep_for(kPauseBetweenSteps);
  } catch (const std::exception& e) {
    log::error("[DB] log keyword index not filled: {}", e.what());
  }
}

}  // namespace

bool log_search_ready(Connection& c) {
  try {
    auto row = c.one("SELECT indexed_from FROM log_search_state");
    return row && (*row)["indexed_from"] == kIndexComplete;
  } catch (const Error&) {
    return false;
  }
}

bool index_log_search_step(std::int64_t rows) {
  Connection c;
  Transaction tx(c);
  auto state = c.one("SELECT indexed_from FROM log_search_state");
  if (!state || (*state)["indexed_from"] == kIndexComplete) return false;
  const std::int64_t from = (*state)["indexed_from"].get<std::int64_t>();
  const Json low = c.one(
                        "SELECT MIN(log_id) AS low FROM "
                        "(SELECT log_id FROM log WHERE log_id < ? ORDER BY log_id DESC LIMIT ?)",
                        from, rows)
                       ->at("low");
  if (low.is_null()) {
    c.run("UPDATE log_search_state SET indexed_from = ?", kIndexComplete);
    tx.commit();
    return false;
  }
  c.run(
      "INSERT INTO log_search (rowid, output) SELECT log_id, output FROM log "
      "WHERE log_id >= ? AND log_id < ?",
      low, from);
  c.run("UPDATE log_search_state SET indexed_from = ?", low);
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

bool check_log_totals() {
  {
    Connection c;
    // A log table of an older layout has no totals (the dashboard reads the table then).
    if (!c.one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'log_totals'"))
      return false;
  }
  {
    // One read snapshot for both: the usual case writes nothing.
    Connection c;
    c.exec("BEGIN");
    const auto stored = stored_totals(c);
    const Totals counted = recount_totals(c);
    c.exec("COMMIT");
    if (stored && same(*stored, counted)) return false;
  }
  Connection c;
  Transaction tx(c);
  const Totals t = recount_totals(c);
  c.run(
      "INSERT OR REPLACE INTO log_totals "
      "(id, success_runs, duration_int, duration_real, inexact_runs) VALUES (1, ?, ?, ?, ?)",
      t.success_runs, t.duration_int, t.duration_real, t.inexact_runs);
  tx.commit();
  return true;
}

void start_upkeep() {
  stop_upkeep();
  upkeep_thread = std::jthread(upkeep);
}

void stop_upkeep() {
  if (!upkeep_thread.joinable()) return;
  upkeep_thread.request_stop();
  upkeep_thread.join();
}

}  // namespace pemrox::db
