#pragma once
// What the database keeps besides the tables: the keyword index of the log, the running totals
// of successful runs and the runs per workflow and day, all kept by triggers; and the background
// work that fills in the index for rows written before it existed and checks the figures at start.
#include <cstdint>
#include <limits>

#include "db/db.hpp"

namespace pemrox::db {

// `log_search_state.indexed_from` once every log row is in the keyword index.
inline constexpr std::int64_t kIndexComplete = std::numeric_limits<std::int64_t>::min();

// Whether the keyword index (`log_search`) holds every log row; false as well when the index
// could not be made.
bool log_search_ready(Connection& c);

// Adds up to `rows` of the newest rows not yet indexed to the keyword index, in one write
// transaction; false once every row is indexed.
bool index_log_search_step(std::int64_t rows);

// Merges up to `pages` pages of the keyword index's segments in one write transaction; false once
// there was nothing left to merge.
bool merge_log_search_step(int pages);

// Compares `log_totals` with the log table and rebuilds it when it is missing or differs; true
// when it was rebuilt.
bool check_log_totals();

// Compares `log_days` with the log table and rebuilds it when it differs; true when it was
// rebuilt. Afterwards the day counts are ready (when the table exists).
bool check_log_days();
// Whether `log_days` was checked (or rebuilt) since the database was opened: its counts are then
// those of the log, kept so by its triggers. forget_log_days makes it unchecked again.
bool log_days_ready();
void forget_log_days();

// Starts the background upkeep (the totals and day counts checked, then the index filled in small
// steps, each its own short transaction, and its segments merged after a fill); stop_upkeep ends it
// and waits for it.
void start_upkeep();
void stop_upkeep();

}  // namespace pemrox::db
