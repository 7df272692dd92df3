#pragma once
// The eight tables of data.db and the repair of runs that a previous process left unfinished.

namespace pemrox::db {

// Creates each missing table (existing ones are never altered) and logs one line per table.
void init_db();

// Marks every run still in "run" as failed because the local server stopped, and frees every
// worker slot: no run outlives the process that ran it. Called at start-up and at an orderly
// stop, once the steps still running have been ended.
void db_log_check();

}  // namespace pemrox::db
