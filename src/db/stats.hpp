#pragma once
// The statistics of a workflow's finished runs ('success' or 'error'): from the figures the
// triggers keep (`log_stats`) once they are the log's, counted over the log table otherwise.
#include <cstdint>
#include <optional>
#include <string>

#include "db/db.hpp"

namespace pemrox::db {

struct WorkflowStats {
  std::int64_t runs = 0;       // finished runs
  std::int64_t ok = 0;         // of which successful
  std::optional<double> mean;  // SQL's AVG(duration_ms) over them: none without a duration
  bool operator==(const WorkflowStats&) const = default;
};

// As `SELECT COUNT(*), SUM(status = 'success'), AVG(duration_ms) FROM log WHERE workflow_id = ?
// AND status IN ('success', 'error')` answers, to the last bit of the mean.
WorkflowStats workflow_stats(Connection& c, const std::string& workflow_id);

// The kept figures alone (whether or not the upkeep has finished them): nullopt when a duration
// is not an integer of at most 2^40 ms, or their magnitudes add up past 2^53 (the mean is then the
// table's rounding, which depends on the order of the rows).
std::optional<WorkflowStats> kept_workflow_stats(Connection& c, const std::string& workflow_id);
// The same counted over the log table.
WorkflowStats counted_workflow_stats(Connection& c, const std::string& workflow_id);

}  // namespace pemrox::db
