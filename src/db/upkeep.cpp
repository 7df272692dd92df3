#include "db/upkeep.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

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
    if (check_log_days()) log::warning("[DB] log day counts rebuilt from the log table");
  } catch (const std::exception& e) {
    log::error("[DB] log day counts not checked: {}", e.what());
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

namespace {

// A table of figures over the log kept by triggers, checked against the log and rebuilt.
struct KeptFigures {
  const char* table;
  // Whether the stored figures are those of the log, read in one snapshot.
  bool (*matches)(Connection&);
  // Replaces the stored figures by a recount, inside a write transaction.
  void (*rebuild)(Connection&);
};

// Compares the figures with the log table and rebuilds them when they are missing or differ;
// nullopt when the table does not exist (a log table of an older layout), otherwise whether they
// were rebuilt.
std::optional<bool> check(const KeptFigures& f) {
  {
    Connection c;
    if (!c.one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", f.table))
      return std::nullopt;
  }
  {
    // One read snapshot for both: the usual case writes nothing.
    Connection c;
    c.exec("BEGIN");
    const bool matching = f.matches(c);
    c.exec("COMMIT");
    if (matching) return false;
  }
  Connection c;
  Transaction tx(c);
  f.rebuild(c);
  tx.commit();
  return true;
}

const KeptFigures kTotalsFigures{
    "log_totals",
    [](Connection& c) {
      const auto stored = stored_totals(c);
      return stored && same(*stored, recount_totals(c));
    },
    [](Connection& c) {
      const Totals t = recount_totals(c);
      c.run(
          "INSERT OR REPLACE INTO log_totals "
          "(id, success_runs, duration_int, duration_real, inexact_runs) VALUES (1, ?, ?, ?, ?)",
          t.success_runs, t.duration_int, t.duration_real, t.inexact_runs);
    },
};

// A day of one workflow: whether the workflow is a blob (else a text), its bytes, and the day.
using DayKey = std::tuple<bool, std::string, std::string>;
using DayCounts = std::map<DayKey, std::int64_t>;

// The day counts as the log gives them, in one pass over the (workflow_id, started_at) index
// without sorting: the runs of one day of one workflow come one after another there, so most rows
// add to the key of the row before.
DayCounts count_days(Connection& c) {
  DayCounts out;
  Statement rows = c.prepare(
      "SELECT typeof(workflow_id) = 'blob', workflow_id, substr(started_at, 1, 10) FROM log "
      "WHERE workflow_id IS NOT NULL AND typeof(started_at) = 'text' "
      "ORDER BY workflow_id, started_at");
  DayKey key;
  std::int64_t runs = 0;
  while (rows.step()) {
    const bool blob = rows.integer(0) != 0;
    const std::string_view workflow = rows.text_view(1), day = rows.text_view(2);
    auto& [key_blob, key_workflow, key_day] = key;
    if (runs > 0 && blob == key_blob && workflow == key_workflow && day == key_day) {
      ++runs;
      continue;
    }
    if (runs > 0) out[key] += runs;
    key = DayKey{blob, std::string(workflow), std::string(day)};
    runs = 1;
  }
  if (runs > 0) out[std::move(key)] += runs;
  return out;
}

const KeptFigures kDayFigures{
    "log_days",
    [](Connection& c) {
      DayCounts counted = count_days(c);
      Statement stored = c.prepare(
          "SELECT typeof(workflow_id) = 'blob', workflow_id, day, runs, "
          "typeof(workflow_id) IN ('text', 'blob') AND typeof(day) = 'text' AND "
          "typeof(runs) = 'integer' FROM log_days");
      while (stored.step()) {
        const auto it = counted.find({stored.integer(0) != 0, stored.text(1), stored.text(2)});
        if (stored.integer(4) == 0 || it == counted.end() || it->second != stored.integer(3))
          return false;
        counted.erase(it);
      }
      return counted.empty();
    },
    [](Connection& c) {
      const DayCounts counted = count_days(c);
      c.run("DELETE FROM log_days");
      Statement insert = c.prepare(
          "INSERT INTO log_days (workflow_id, day, runs) "
          "VALUES (CASE WHEN ?1 THEN CAST(?2 AS BLOB) ELSE ?2 END, ?3, ?4)");
      for (const auto& [key, runs] : counted) {
        const auto& [blob, workflow, day] = key;
        insert.reset();
        insert.bind(1, blob ? 1 : 0);
        insert.bind(2, workflow);
        insert.bind(3, day);
        insert.bind(4, runs);
        while (insert.step()) {
        }
      }
    },
};

std::atomic<bool> days_ready{false};

}  // namespace

bool check_log_totals() { return check(kTotalsFigures).value_or(false); }

bool check_log_days() {
  days_ready = false;
  const auto rebuilt = check(kDayFigures);
  days_ready = rebuilt.has_value();
  return rebuilt.value_or(false);
}

bool log_days_ready() { return days_ready; }

void forget_log_days() { days_ready = false; }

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
