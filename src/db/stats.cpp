/*
 * Answers a workflow's run count, success count and mean duration from its one kept row when that
 * yields the exact mean, and otherwise by aggregating its finished rows in the log.
 */
#include "db/stats.hpp"

#include "db/upkeep.hpp"

namespace pemrox::db {

namespace {
// Up to this sum of magnitudes every partial sum of the durations is exact in a double.
constexpr std::int64_t kExactSum = std::int64_t{1} << 53;
}  // namespace

std::optional<WorkflowStats> kept_workflow_stats(Connection& c, const std::string& workflow_id) {
  Statement st = c.query(
      "SELECT runs, ok, duration_count, duration_int, duration_abs, inexact_runs, "
      "typeof(duration_abs) = 'integer' FROM log_stats WHERE workflow_id = ?",
      workflow_id);
  if (!st.step()) return WorkflowStats{};
  // SQLite turns an integer addition that overflows into a real, so the type is tested before the
  // magnitude is compared.
  if (st.integer(5) != 0 || st.integer(6) == 0 || st.integer(4) > kExactSum) return std::nullopt;
  WorkflowStats s{st.integer(0), st.integer(1), std::nullopt};
  // Divides by the runs that have a duration, not by all runs: durations 100, 201 and null give
  // 301 / 2 = 150.5.
  if (const std::int64_t n = st.integer(2); n > 0)
    s.mean = static_cast<double>(st.integer(3)) / static_cast<double>(n);
  return s;
}

WorkflowStats counted_workflow_stats(Connection& c, const std::string& workflow_id) {
  Statement st = c.query(
      "SELECT COUNT(*), SUM(CASE WHEN status = 'success' THEN 1 ELSE 0 END), AVG(duration_ms) "
      "FROM log WHERE workflow_id = ? AND status IN ('success', 'error')",
      workflow_id);
  st.step();
  // With no matching rows SUM is null, though COUNT is 0.
  WorkflowStats s{st.integer(0), st.is_null(1) ? 0 : st.integer(1), std::nullopt};
  if (!st.is_null(2)) s.mean = st.real(2);
  return s;
}

WorkflowStats workflow_stats(Connection& c, const std::string& workflow_id) {
  if (log_figures_ready())
    if (auto kept = kept_workflow_stats(c, workflow_id)) return *kept;
  return counted_workflow_stats(c, workflow_id);
}

}  // namespace pemrox::db
