#pragma once
// What the database keeps besides the tables, all kept by triggers: the keyword index of the log,
// the running totals of successful runs, the runs per workflow and day, the figures of each
// workflow's finished runs, and the mark that tells a start whether every write of the log went
// through those triggers; and the background upkeep that builds what a start found missing, in
// short steps, while the agent serves.
#include <cstdint>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "db/schema.hpp"

namespace pemrox::db {

// `indexed_from` and `counted_from` once every log row is in: every log_id is at or above it.
inline constexpr std::int64_t kIndexComplete = std::numeric_limits<std::int64_t>::min();

// What a start made of the mark: the figures are the log's (ready), may be (check: the mark is
// compared with a recount first), or are built again (rebuild).
enum class LogStart { ready, check, rebuild };

// What init_db found for the upkeep to do.
struct UpkeepPlan {
  bool search = false;        // the keyword index exists
  bool reset_search = false;  // and is emptied and filled again
  bool counted = false;       // the mark, the totals, the day counts and workflow figures exist
  LogStart start = LogStart::rebuild;
  std::vector<LogIndex> indexes;               // the log indexes still to make
  std::int64_t first_run_id = kIndexComplete;  // no run of this process has a lower log_id
  std::string note;                            // what was judged, logged as the upkeep starts
};
void set_upkeep_plan(UpkeepPlan plan);
std::int64_t upkeep_plan_first_run_id();
// The runs below log_id `below` still in "run" are repaired by the upkeep.
void defer_interrupted_runs(std::int64_t below);

// Whether the keyword index (`log_search`) holds every log row and was trusted or rebuilt since
// the start; false as well when the index could not be made. Until then searches read the table.
bool log_search_ready(Connection& c);
// Whether the totals, the day counts and the workflow figures are the log's (trusted at the start,
// checked or rebuilt since); until then the dashboard, the series and a finish's statistics read
// the table.
bool log_figures_ready();

struct LogMark {
  std::int64_t rows = 0;
  std::int64_t checksum = 0;
  std::optional<std::int64_t> last_id;  // of a row there is (recount) or ever was (stored)
  bool operator==(const LogMark&) const = default;
};
// The mark as kept (nullopt when it is missing or not complete), and as a recount of the table
// gives it.
std::optional<LogMark> stored_log_mark(Connection& c);
LogMark recount_log_mark(Connection& c);

// Compares the mark with a recount in one read snapshot; when they agree the figures are ready
// and the schema version is recorded. True when they agree.
bool check_log_mark();
// Empties the counted figures (and the mark) and/or the keyword index in one write transaction:
// the triggers keep them for the rows written from now on, the fill steps add the others.
void reset_log_figures(bool counted, bool search);
// Adds up to `rows` of the newest rows not yet counted to the mark, the totals, the day counts and
// the workflow figures, in one write transaction; false once every row is counted (the figures are
// then ready).
bool fill_log_figures_step(std::int64_t rows);
// Adds up to `rows` of the newest rows not yet indexed to the keyword index, in one write
// transaction; false once every row is indexed.
bool index_log_search_step(std::int64_t rows);
// Merges up to `pages` pages of the keyword index's segments in one write transaction; false once
// there was nothing left to merge.
bool merge_log_search_step(int pages);

// Carries out the plan: interrupted runs of earlier processes repaired, the mark checked or the
// figures rebuilt, the missing log indexes made, the keyword index filled and merged; returns
// early once `stop` is requested.
void run_upkeep(std::stop_token stop = {});
// Runs the upkeep: at once over a small log, in a background thread otherwise; stop_upkeep ends
// it and waits for it.
void start_upkeep();
void stop_upkeep();

}  // namespace pemrox::db
