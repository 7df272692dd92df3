#pragma once
// The eight tables of data.db and the repair of runs that a previous process left unfinished.

namespace pemrox::db {

// Creates each missing table (existing ones are never altered) and logs one line per table.
void init_db();

// Marks every run still in "run" as failed because the local server stopped.
void db_log_check();

}  // namespace pemrox::db
