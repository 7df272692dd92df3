#pragma once
// The eight tables of data.db, what is kept over the log besides them, and the repair of runs
// that a previous process left unfinished.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pemrox::db {

class Connection;

// Creates each missing table (existing ones are never altered) and logs one line per table; makes
// the triggers that keep the keyword index, the mark, the totals, the day counts and the figures of
// each workflow's finished runs, and judges from the mark (without reading the log's rows) what
// the background upkeep has to do.
void init_db();

// Marks every run still in "run" as failed because the local server stopped, and frees every
// worker slot: no run outlives the process that ran it. Called at start-up and at an orderly
// stop, once the steps still running have been ended.
void db_log_check();

// Marks the runs still in "run" with a log_id from `low` to `high` as failed as above.
void fail_interrupted_runs(Connection& c, std::int64_t low, std::int64_t high);

// An index of the log's read paths: made at the start over a small log, by the upkeep otherwise.
struct LogIndex {
  const char* name;
  const char* create;
};
std::span<const LogIndex> log_indexes();

// A row's share in the mark's checksum, as SQL over row R (NEW, OLD or an alias of log): the same
// expression in the triggers and in a recount, so that they agree exactly.
std::string log_mark_share(std::string_view r);

// The statement that adds the log rows with a log_id from ?1 to ?2 to the figures of each
// workflow's finished runs (`log_stats`), as their triggers add each row on its insert.
std::string log_stats_fill();

}  // namespace pemrox::db
